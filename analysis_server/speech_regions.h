#pragma once

#include <cstddef>
#include <vector>

#include "analysis_server/wav_track.h"

namespace recorder {

// Frames [start, end) of a track.
struct SampleRange {
    std::size_t start = 0;
    std::size_t end = 0;
    std::size_t length() const { return end - start; }
    bool operator==(const SampleRange&) const = default;
};

// The stretches of a track that hold speech, found by an energy gate with
// hangover (Debian packages no stand-alone voice-activity detector):
// - the track is measured in 20 ms frames, each frame's level in dB of full scale;
// - a frame is loud when it is 12 dB above the track's noise floor (its 10th
//   percentile level) and above -55 dBFS, so digital silence and hum stay out;
//   a frame above -30 dBFS is loud whatever the floor, for tracks that are
//   hardly ever silent;
// - a region opens on a loud frame and closes after 400 ms without one
//   (the hangover keeps the ends of words and short pauses inside);
// - each region keeps 100 ms before its first loud frame and 200 ms after its
//   last one, and regions that then touch merge;
// - a region shorter than 100 ms of loud frames is a click, not speech.
std::vector<SampleRange> speechRegions(const PcmTrack& track);

// Regions longer than longest are cut at their quietest 20 ms frame within the
// last quarter before the limit, so that every piece fits in one request.
std::vector<SampleRange> splitLongRegions(const PcmTrack& track, std::vector<SampleRange> regions, std::size_t longest);

}  // namespace recorder
