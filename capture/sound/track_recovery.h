#pragma once

#include <cstdint>
#include <filesystem>

namespace recorder {

// What became of a track that its writer never finalised (the process died mid-call).
struct TrackRecovery {
    enum class Outcome {
        absent,    // no file: the side never began
        intact,    // the header already counted every sample
        repaired,  // the header now counts the samples on disk
        damaged,   // not a track of ours (or too short for a header): left as it was
    };
    Outcome outcome = Outcome::absent;
    std::int64_t frames = 0;  // 16 kHz samples the track holds, when readable
};

// Makes a track's header count the whole samples on disk, reading only the header and the
// file's size. A trailing odd byte (half a sample) is cut off. A file that does not start with
// this recorder's own header is never written to.
TrackRecovery recoverTrack(const std::filesystem::path& file);

}  // namespace recorder
