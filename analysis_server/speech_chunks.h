#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "analysis_server/speech_regions.h"
#include "analysis_server/wav_track.h"

namespace recorder {

// Half a second of silence between two speech regions of a chunk: enough for a
// recogniser to end a sentence, little enough that it has nothing to invent in.
inline constexpr std::size_t chunkGap = trackRate / 2;
// Hosted engines refuse files over 25 MB; ten minutes of our audio is 19.2 MB.
inline constexpr std::size_t longestChunk = 10 * 60 * trackRate;

// One engine request: speech regions of a track sent one after the other with
// chunkGap of silence between them. Times in the engine's answer are mapped back
// to the track through the regions' sample counts, never through nominal times.
struct SpeechChunk {
    std::vector<SampleRange> regions;

    std::size_t frames() const;
    double seconds() const { return double(frames()) / trackRate; }
    // The chunk's audio as a complete WAV file, written straight from the track
    // (no copy of its samples beside it: a chunk may hold ten minutes).
    std::string wav(const PcmTrack& track) const;
    // Where a time of the chunk lies in the track, in milliseconds. A time in the
    // silence between two regions goes to the next region when it starts a
    // segment and to the previous one when it ends one.
    std::int64_t startInTrackMs(double seconds) const;
    std::int64_t endInTrackMs(double seconds) const;
};

// Consecutive regions gathered into chunks of at most longest frames, cut only
// between regions. Every region must already fit (splitLongRegions).
std::vector<SpeechChunk> speechChunks(const std::vector<SampleRange>& regions, std::size_t longest = longestChunk);

}  // namespace recorder
