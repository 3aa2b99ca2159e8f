#pragma once

#include <cstdint>
#include <optional>
#include <set>

namespace recorder {

// Which application seems to be in a call, from the listed applications that record a
// microphone: every calling application opens a capture stream when a call starts and closes
// it when the call ends.
class CallDetection {
public:
    // The applications recording a microphone now, and the one the recorder records, if any.
    void update(const std::set<std::int32_t>& capturing, std::optional<std::int32_t> recorded);

    // An application to offer: it records a microphone while the recorder records nothing, and
    // the user has not turned it down.
    std::optional<std::int32_t> offer() const { return offer_; }

    // The offer turned down: not made again until that application has closed its capture streams.
    void ignoreOffer();

    // The recorded application recorded a microphone during the recording and records none now:
    // its call has ended, unless it opens one again soon (a mute, a device switch).
    bool recordedFellSilent() const;

private:
    void chooseOffer();

    std::set<std::int32_t> capturing_;
    std::set<std::int32_t> ignored_;
    std::optional<std::int32_t> offer_;
    std::optional<std::int32_t> recorded_;
    bool recordedWasHeard_ = false;
};

}  // namespace recorder
