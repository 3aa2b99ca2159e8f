#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "model/records.h"

namespace recorder {

// The captions of one call, and the stretches of speech on their way to the server: at most one
// in flight per side; a stretch that would wait behind a slow engine replaces the one waiting, so
// captions stay current rather than complete.
class LiveCaptions {
public:
    struct Stretch {
        std::int64_t atMs = 0;  // its place on the call's time line
        std::string wav;
        bool operator==(const Stretch&) const = default;
    };
    static constexpr std::size_t linesKept = 2;

    // The stretch to send now, or nothing when the side has one in flight (it then waits).
    std::optional<Stretch> offer(Side side, Stretch stretch);
    // What the server heard of the side's stretch in flight; the next stretch to send, if one waits.
    std::optional<Stretch> answered(Side side, const std::vector<Transcript::Segment>& segments);
    // The stretch in flight was lost; the next one, if any, goes.
    std::optional<Stretch> failed(Side side);

    // The side's last lines, oldest first.
    std::vector<std::string> lines(Side side) const;
    // Stretches replaced while they waited.
    std::size_t dropped() const { return dropped_; }

private:
    struct Flow {
        bool inFlight = false;
        std::optional<Stretch> waiting;
        std::deque<std::string> lines;
    };
    std::optional<Stretch> next(Flow& flow);

    std::map<Side, Flow> flows_;
    std::size_t dropped_ = 0;
};

}  // namespace recorder
