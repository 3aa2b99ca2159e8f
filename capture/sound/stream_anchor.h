#pragma once

#include <cstdint>
#include <deque>
#include <optional>

namespace recorder {

// When a record stream's first byte was captured, on the monotonic clock, from the sound server's
// timing reports. Each report counts the bytes queued so far and says when it was taken; PipeWire
// queues a graph cycle's bytes at once and may report up to a cycle later, never earlier, so every
// report places the start at or after the true one and the earliest is the closest. Only the
// reports of a short while count: a server held up by a busy machine drops graph cycles, and
// the time it lost moves every later report's start; that start is followed once no earlier
// report is left, as is a clock that drifts. A start much later than the earliest (the stream
// paused: nothing was queued for a while) replaces it at once.
class StreamAnchor {
public:
    // Reports are asked for several times within it.
    static constexpr std::int64_t windowNs = 300'000'000;
    static constexpr std::int64_t pauseNs = 200'000'000;

    // A report taken at reportedNs that implies the stream started at startNs; the same report
    // given again counts once. Returns the start to count from.
    std::int64_t add(std::int64_t reportedNs, std::int64_t startNs);

private:
    struct Report {
        std::int64_t reportedNs = 0, startNs = 0;
    };
    std::deque<Report> reports_;
    std::optional<std::int64_t> earliest_;
};

}  // namespace recorder
