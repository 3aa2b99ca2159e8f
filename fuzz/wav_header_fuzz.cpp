// A track left by a process that died mid-call, as the recovery at start-up finds it.
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include "capture/sound/track_recovery.h"
#include "fuzz/fuzz_input.h"

using namespace recorder;

namespace {

// Writes the input to a track file, runs recoverTrack on it and holds the reported outcome against
// the bytes then on disk. A damaged or intact track must be unchanged. A repaired one must be
// found intact, with the same frame count, by a second recovery.
std::string contentOf(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const auto file = std::filesystem::temp_directory_path() / ("wav-fuzz-" + std::to_string(::getpid()) + ".wav");
    auto input = fuzzing::text(data, size);
    std::ofstream(file, std::ios::binary | std::ios::trunc) << input;

    using Outcome = TrackRecovery::Outcome;
    TrackRecovery first = recoverTrack(file);
    std::string after = contentOf(file);
    switch (first.outcome) {
    case Outcome::absent:
        // Does not return, so control never falls into the next case.
        fuzzing::broken("a file present reads as absent");
    case Outcome::damaged:
    case Outcome::intact:
        if (after != input) fuzzing::broken("a track not repaired was written to");
        break;
    // An input of 101 bytes may come back as 100 or 101 bytes, and from byte 44 on it must match
    // the input.
    case Outcome::repaired:
        // Only the header and a trailing half sample change; the sound stays.
        if (after.size() < 44 || after.size() + 1 < size || after.size() > size ||
            after.compare(44, std::string::npos, input.substr(44, after.size() - 44)) != 0)
            fuzzing::broken("repair touched the sound");
        break;
    }
    if (first.outcome == Outcome::intact || first.outcome == Outcome::repaired) {
        // Two bytes a frame after the 44-byte header: files of 100 and 101 bytes both hold 28
        // frames.
        if (first.frames != static_cast<std::int64_t>((after.size() - 44) / 2)) fuzzing::broken("frames miscounted");
        TrackRecovery again = recoverTrack(file);
        if (again.outcome != Outcome::intact || again.frames != first.frames) fuzzing::broken("repair not settled");
    }
    return 0;
}
