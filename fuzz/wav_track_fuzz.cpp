// One track of an upload: the WAV reader, then speech detection over what it accepts.
#include "analysis_server/answer_error.h"
#include "analysis_server/speech_chunks.h"
#include "analysis_server/speech_regions.h"
#include "analysis_server/wav_track.h"
#include "fuzz/fuzz_input.h"

using namespace recorder;

// Reads the input as a WAV track, finds its speech regions, groups them into chunks and checks
// sizes and bounds along the way. Only the reader may refuse, with an AnswerError; an exception
// from a later step ends the run.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    PcmTrack track;
    try {
        track = readWavTrack({data, size}, "du closer");
    } catch (const AnswerError&) {
        return 0;
    }
    // With two bytes a frame, 100 bytes of input allow 28 frames at most.
    if (44 + 2 * track.frames() > size) fuzzing::broken("more samples than bytes");
    const auto regions = splitLongRegions(track, speechRegions(track), 2 * trackRate);
    for (const auto& chunk : speechChunks(regions, 2 * trackRate)) {
        const std::string wav = chunk.wav(track);
        if (wav.size() != 44 + 2 * chunk.frames()) fuzzing::broken("a chunk's WAV of the wrong size");
        // The end is exclusive, so it may equal the frame count; an empty region is refused.
        for (const auto& region : chunk.regions)
            if (region.end > track.frames() || region.start >= region.end) fuzzing::broken("a region outside the track");
    }
    return 0;
}
