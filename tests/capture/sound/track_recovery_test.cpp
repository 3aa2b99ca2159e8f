/*
 * Writes track files as a crash might leave them, runs recoverTrack on each and compares the
 * outcome, the frame count and the bytes left on disk. Contents are put together from a header for
 * a chosen frame count and a patterned run of bytes, so header and sound can disagree on purpose.
 */
#include "capture/sound/track_recovery.h"

#include <gtest/gtest.h>

#include "capture/sound/audio_track_writer.h"
#include "tests/capture/test_buffers.h"
#include "tests/support/temp_dir.h"

namespace recorder {
namespace {

using Outcome = TrackRecovery::Outcome;

std::string headerOf(std::int64_t frames) {
    auto h = AudioTrackWriter::header(frames);
    return {h.begin(), h.end()};
}

std::string sound(std::size_t bytes) {
    std::string s(bytes, '\0');
    // The pattern repeats only every 256 bytes, so sound that was shifted or overwritten would not
    // compare equal.
    for (std::size_t i = 0; i < bytes; ++i) s[i] = static_cast<char>(i * 7);
    return s;
}

struct Damage {
    const char* name;
    std::string bytes;             // the file as the crash left it
    Outcome outcome;
    std::int64_t frames;
    std::uintmax_t sizeAfter;      // the file's size once recovered
};

TEST(TrackRecovery, RepairsWhatAHeaderCanSayAndLeavesEverythingElseAlone) {
    std::string otherFormat = headerOf(0);
    otherFormat[22] = 2;  // stereo: not a track of ours
    // Frames are two bytes. With 32001 bytes of sound, 16000 whole frames remain and the odd byte
    // is cut off, which leaves 32044 bytes. A header that promises 50000 frames over 3000 bytes
    // comes down to 1500.
    const Damage cases[] = {
        {"stale data size", headerOf(0) + sound(32000), Outcome::repaired, 16000, 44 + 32000},
        {"stale and odd byte count", headerOf(100) + sound(32001), Outcome::repaired, 16000, 44 + 32000},
        {"header counting more than the file", headerOf(50000) + sound(3000), Outcome::repaired, 1500, 44 + 3000},
        {"header only", headerOf(0), Outcome::intact, 0, 44},
        {"finalised", headerOf(16000) + sound(32000), Outcome::intact, 16000, 44 + 32000},
        {"zero length", "", Outcome::damaged, 0, 0},
        {"truncated header", headerOf(0).substr(0, 30), Outcome::damaged, 0, 30},
        {"garbage header", sound(44 + 5001), Outcome::damaged, 0, 44 + 5001},
        {"another format", otherFormat + sound(101), Outcome::damaged, 0, 44 + 101},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        testing::TempDir dir;
        const auto file = dir / "client.wav";
        testing::writeAll(file, c.bytes);
        const auto recovered = recoverTrack(file);
        EXPECT_EQ(recovered.outcome, c.outcome);
        EXPECT_EQ(recovered.frames, c.frames);
        const auto after = testing::readAll(file);
        EXPECT_EQ(after.size(), c.sizeAfter);
        if (c.outcome == Outcome::damaged) {
            EXPECT_EQ(after, c.bytes) << "a damaged track is not written to";
            // The checks below read the header, which a damaged file need not have.
            continue;
        }
        const auto wav = testing::readWav(file);
        // The RIFF size leaves out its own first 8 bytes: 44 + 2 * frames - 8.
        EXPECT_EQ(wav.riffSize, 36u + 2 * c.frames);
        EXPECT_EQ(wav.dataSize, 2u * c.frames);
        EXPECT_EQ(after.substr(44), c.bytes.substr(44, 2 * c.frames)) << "the sound is kept as it was";
    }
}

// Looking for a track must not create an empty one.
TEST(TrackRecovery, AnAbsentTrackStaysAbsent) {
    testing::TempDir dir;
    EXPECT_EQ(recoverTrack(dir / "closer.wav").outcome, Outcome::absent);
    EXPECT_FALSE(std::filesystem::exists(dir / "closer.wav"));
}

}  // namespace
}  // namespace recorder
