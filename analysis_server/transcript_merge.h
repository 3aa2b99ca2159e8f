#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "model/records.h"

namespace recorder {

// A piece of speech in its own track's time.
struct TrackSegment {
    std::int64_t startMs = 0;
    std::int64_t endMs = 0;
    std::string text;
};

// What became of one side's track.
struct SideHearing {
    enum class State { absent, heard, failed };
    State state = State::absent;
    std::vector<TrackSegment> segments;  // heard
    std::string failure;                 // failed: why, in French
};

// One Transcript of both sides: each side's segments in order without overlap,
// shifted by that side's offset, merged in time order with ids from 1; absent
// sides in "missing", failed ones in "failed" when the other side was heard.
// Throws AnswerError 502 when no present side was heard.
Transcript mergeTranscript(const std::map<Side, SideHearing>& sides, const std::map<Side, std::int64_t>& offsets);

}  // namespace recorder
