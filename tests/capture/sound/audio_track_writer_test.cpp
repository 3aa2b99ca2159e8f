/*
 * Feeds timed sample buffers of many formats to AudioTrackWriter and reads back the WAV it leaves:
 * 16 kHz, mono, 16-bit. Input passes from append through channel averaging and rate conversion to
 * the file, with silence put into long gaps. The file appears with the first usable buffer, and
 * finalize must run before the header gives the full length. Some unusable buffers are skipped,
 * while others fail the track for good; the tests tell the two apart by failure, by framesWritten
 * and by whether a file exists.
 */
#include "capture/sound/audio_track_writer.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>

#include <cmath>
#include <limits>

#include "tests/capture/test_buffers.h"
#include "tests/support/temp_dir.h"

namespace recorder {
namespace {

using testing::constant16k;
using testing::interleaved;
using testing::permissions;
using testing::readWav;

// The order of the members matters: the path needs the directory and the writer needs the path.
// Destruction runs the other way, so the writer goes before its directory. Tests that need a fresh
// track per case build their own directory and writer.
class Writer : public ::testing::Test {
protected:
    testing::TempDir dir;
    std::filesystem::path file = dir / "client.wav";
    AudioTrackWriter writer{file};

    std::vector<std::int16_t> finalSamples() {
        writer.finalize();
        return readWav(file).samples;
    }
};

TEST_F(Writer, FortyEightKilohertzStereoFloatGivesTheMeanOfThreeFramesOfBothChannels) {
    std::vector<float> samples;
    // At 48 kHz three input frames make one output, so 960 frames give 320. Output 0 averages the
    // channel means 0, 0.025 and 0.05 to 0.025, which is written as 819.
    for (int f = 0; f < 960; ++f) {
        samples.push_back(static_cast<float>(f % 7) / 10);
        samples.push_back(-static_cast<float>(f % 5) / 20);
    }
    for (int b = 0; b < 3; ++b) {
        writer.append(interleaved<float>(48000, 2, samples, b * 0.02));
        EXPECT_EQ(writer.framesWritten(), 320 * (b + 1));
    }
    auto written = finalSamples();
    ASSERT_EQ(written.size(), 960u);
    for (int k = 0; k < 320; ++k) {
        double mean = 0;
        for (int f = 3 * k; f < 3 * k + 3; ++f) mean += (double(samples[2 * f]) + samples[2 * f + 1]) / 2;
        mean /= 3;
        EXPECT_EQ(written[k], std::lround(mean * 32767)) << "output " << k;
        // 960 divides evenly by three, so no frame is left over and the second buffer must convert
        // exactly like the first.
        EXPECT_EQ(written[k + 320], written[k]);
    }
}

TEST_F(Writer, FortyFourKilohertzSharesInputsBetweenOutputsAndLosesNothingAcrossBuffers) {
    std::vector<std::int64_t> perBuffer;
    // One output takes 44100 / 16000 = 2.75625 inputs, so 448 frames are worth about 162.54
    // outputs and the buffers yield 162 or 163. The remainder has to be carried over: cutting each
    // buffer to 162 would give 32400 frames instead of about 32508.
    const int buffers = 200, frames = 441 + 7;  // not a multiple of the ratio
    for (int b = 0; b < buffers; ++b) {
        auto before = writer.framesWritten();
        writer.append(interleaved<float>(44100, 1, std::vector<float>(frames, 0.25f), b * frames / 44100.0));
        perBuffer.push_back(writer.framesWritten() - before);
    }
    auto [fewest, most] = std::minmax_element(perBuffer.begin(), perBuffer.end());
    EXPECT_EQ(*most - *fewest, 1);
    EXPECT_NEAR(double(writer.framesWritten()), buffers * frames * 16000.0 / 44100, 1.0);
    for (auto sample : finalSamples()) ASSERT_EQ(sample, 8192);  // 0.25 × 32767 rounded
}

TEST_F(Writer, EightKilohertzRepeatsEachSample) {
    // Here an output takes only half an input, so each input fills two outputs; values are
    // repeated, not interpolated.
    writer.append(interleaved<std::int16_t>(8000, 1, {1000, -2000, 3000}, 0));
    EXPECT_EQ(finalSamples(), (std::vector<std::int16_t>{1000, 1000, -2000, -2000, 3000, 3000}));
}

struct Conversion {
    const char* name;
    SampleBuffer buffer;
    std::int16_t expected;
};

TEST_F(Writer, ScalesAndRoundsHalfAwayFromZero) {
    // Integers are divided by their full range and multiplied by 32767. So 32767 becomes 32766,
    // -32768 becomes -32767, and 16384 gives 16383.5, which rounds away from zero to 16384. Floats
    // are clamped to ±1 first. A non-finite sample adds nothing to the sum, but its channel still
    // counts in the divisor.
    const Conversion cases[] = {
        {"zero", constant16k(0, 1, 0), 0},
        {"half", constant16k(16384, 1, 0), 16384},
        {"largest", constant16k(32767, 1, 0), 32766},
        {"smallest", constant16k(-32768, 1, 0), -32767},
        {"negative half", constant16k(-16384, 1, 0), -16384},
        {"float above one", interleaved<float>(16000, 1, {1.5f}, 0), 32767},
        {"float below minus one", interleaved<float>(16000, 1, {-1.5f}, 0), -32767},
        {"int32", interleaved<std::int32_t>(16000, 1, {1 << 30}, 0), 16384},
        {"float64", interleaved<double>(16000, 1, {-0.5}, 0), -16384},
        {"non-finite samples skipped",
         interleaved<float>(16000, 3, {0.75f, std::numeric_limits<float>::quiet_NaN(),
                                       std::numeric_limits<float>::infinity()}, 0),
         8192},  // 0.75 ÷ 3 channels
    };
    for (const auto& c : cases) {
        // A failed track stays failed, so each case gets its own writer and file.
        testing::TempDir own;
        AudioTrackWriter w(own / "t.wav");
        w.append(c.buffer);
        w.finalize();
        ASSERT_FALSE(w.failure()) << c.name << ": " << *w.failure();
        EXPECT_EQ(readWav(own / "t.wav").samples, std::vector<std::int16_t>{c.expected}) << c.name;
    }
}

TEST_F(Writer, RateChangeDropsTheSampleInProgressAndContinuesAtTheNewRatio) {
    // Three of the four frames make the first output and the fourth stays pending. The 441 frames
    // at the new rate are worth exactly 160 outputs, so a total of 161 shows that the pending
    // frame was neither written out nor carried over.
    writer.append(interleaved<float>(48000, 1, std::vector<float>(4, 0.5f), 0));  // one out, one frame pending
    writer.append(interleaved<float>(44100, 1, std::vector<float>(441, -0.5f), 4 / 48000.0));
    auto written = finalSamples();
    ASSERT_EQ(written.size(), 1u + 160u);
    EXPECT_EQ(written[0], 16384);
    // Fractional shares of 2.75625 inputs leave a rounding error of at most one step; a kept
    // half-made sample would have mixed +0.5 in and landed far from −0.5.
    for (std::size_t i = 1; i < written.size(); ++i) ASSERT_NEAR(written[i], -16384, 1) << i;
}

TEST_F(Writer, PlanarBuffersAreAveragedAndUnusableOnesSkipped) {
    std::vector<std::int16_t> left{16384, 16384}, right{-16384, 0}, shortOne{1};
    SampleBuffer buffer = interleaved<std::int16_t>(16000, 1, left, 0);
    // The entries give channels, bytes and data. Only left and right can be used: frame 0 averages
    // 0.5 and -0.5 to 0, and frame 1 averages 0.5 and 0 to 0.25, or 8192. Counting a skipped entry
    // as a channel would enlarge the divisor and lower that value.
    buffer.buffers.push_back({1, 4, right.data()});
    buffer.buffers.push_back({1, 2, shortOne.data()});  // too small for two frames
    buffer.buffers.push_back({1, 4, nullptr});
    buffer.buffers.push_back({0, 4, right.data()});
    writer.append(buffer);
    EXPECT_EQ(finalSamples(), (std::vector<std::int16_t>{0, 8192}));
}

struct Padding {
    const char* name;
    double secondsAfterFirst;  // time of the second buffer
    std::int64_t silence;
};

TEST_F(Writer, PadsGapsLongerThanATenthOfASecondWithSilence) {
    // The first buffer covers 160 frames; the second comes `lateness` frames after that.
    const auto at = [](double lateFrames) { return (160 + lateFrames) / 16000.0; };
    // The first buffer ends at 0.01 s. A gap of exactly 1600 frames is ignored and the second
    // buffer follows directly; at 1601 the whole gap is filled, not just the excess. Early buffers
    // are appended without overwriting anything, and a time beyond 7300 s adds no silence, so a
    // wild timestamp cannot fill the disk.
    const Padding cases[] = {
        {"one second late", at(16000), 16000},
        {"a tenth late", at(1600), 0},
        {"a tenth and one frame late", at(1601), 1601},
        {"ten seconds late", at(160000), 160000},
        {"early", at(-100), 0},
        {"before the first buffer", -5, 0},
        {"beyond 7300 s", 7300.5, 0},
    };
    for (const auto& c : cases) {
        testing::TempDir own;
        AudioTrackWriter w(own / "t.wav");
        w.append(constant16k(100, 160, 0));
        w.append(constant16k(200, 160, c.secondsAfterFirst));
        EXPECT_EQ(w.framesWritten(), 320 + c.silence) << c.name;
        w.finalize();
        auto samples = readWav(own / "t.wav").samples;
        ASSERT_EQ(samples.size(), std::size_t(320 + c.silence)) << c.name;
        // Checks both edges of the gap: the last frame of the first buffer, the silence, then the
        // first frame of the second buffer exactly where it ends.
        EXPECT_EQ(samples[159], 100);
        for (std::int64_t i = 160; i < 160 + c.silence; ++i) ASSERT_EQ(samples[i], 0) << c.name;
        EXPECT_EQ(samples[160 + c.silence], 200) << c.name;
    }
}

// A file-size limit makes the disk "fill up" at a chosen byte.
class FileSizeLimit {
public:
    // Writing past the limit normally kills the process with SIGXFSZ; with the signal ignored, the
    // write fails with EFBIG instead. The signal stays ignored afterwards.
    explicit FileSizeLimit(rlim_t bytes) {
        ::signal(SIGXFSZ, SIG_IGN);
        ::getrlimit(RLIMIT_FSIZE, &saved_);
        rlimit limit = saved_;
        // Only the soft limit is lowered, so the destructor can raise it again without privileges.
        // It applies to every file the process writes, so the object should live no longer than
        // the write under test.
        limit.rlim_cur = bytes;
        ::setrlimit(RLIMIT_FSIZE, &limit);
    }
    ~FileSizeLimit() { ::setrlimit(RLIMIT_FSIZE, &saved_); }

private:
    rlimit saved_{};
};

TEST_F(Writer, SilenceGoesInChunksOf8192FramesAndAWriteFailureKeepsWhatWasWrittenReadable) {
    writer.append(constant16k(100, 160, 0));
    {
        // Room for the header, the first buffer and three whole chunks, and half of a fourth.
        FileSizeLimit limit(44 + 320 + 3 * 16384 + 8192);
        // Ten seconds of silence are 160000 frames, or 320000 bytes, far more than the 57708
        // allowed. Three chunks fit, and the fourth is cut after 8192 bytes.
        writer.append(constant16k(200, 160, (160 + 160000) / 16000.0));
    }
    ASSERT_TRUE(writer.failure());
    EXPECT_EQ(*writer.failure(), std::strerror(EFBIG));
    // Only whole chunks count: 160 + 24576 = 24736 frames, although half a chunk more has reached
    // the disk.
    EXPECT_EQ(writer.framesWritten(), 160 + 3 * 8192);
    writer.append(constant16k(300, 160, 20));  // a failed track takes nothing more
    EXPECT_EQ(writer.framesWritten(), 160 + 3 * 8192);

    // finalize reports the track as incomplete but still writes the true length and trims the
    // file, so what was recorded before the failure can be played.
    EXPECT_FALSE(writer.finalize());
    auto wav = readWav(file);
    EXPECT_EQ(wav.riff, "RIFF");
    EXPECT_EQ(wav.dataSize, 2u * (160 + 3 * 8192));
    EXPECT_EQ(wav.fileSize, 44u + wav.dataSize) << "half a chunk was written: it is cut off";
    EXPECT_EQ(wav.samples[0], 100);
}

TEST_F(Writer, HeaderSaysZeroFramesWhileWritingAndTheTrueLengthOnceFinalised) {
    writer.append(constant16k(7, 1000, 0));
    // Reads the file while the writer still has it open. 1000 frames are less than a second, so
    // the header has not been updated yet, but the samples are already on disk.
    auto during = readWav(file);
    EXPECT_EQ(during.riffSize, 36u);
    EXPECT_EQ(during.dataSize, 0u);
    EXPECT_EQ(during.samples.size(), 1000u);
    EXPECT_EQ(permissions(file), 0600u);

    EXPECT_TRUE(writer.finalize());
    auto wav = readWav(file);
    EXPECT_EQ(wav.riff, "RIFF");
    // The RIFF size leaves out its own first 8 bytes, so it is the remaining 36 header bytes plus
    // 2 bytes for each of the 1000 frames.
    EXPECT_EQ(wav.riffSize, 36u + 2000u);
    EXPECT_EQ(wav.wave, "WAVE");
    EXPECT_EQ(wav.fmt, "fmt ");
    EXPECT_EQ(wav.fmtSize, 16u);
    EXPECT_EQ(wav.format, 1);
    EXPECT_EQ(wav.channels, 1);
    EXPECT_EQ(wav.sampleRate, 16000u);
    EXPECT_EQ(wav.byteRate, 32000u);
    EXPECT_EQ(wav.blockAlign, 2);
    EXPECT_EQ(wav.bits, 16);
    EXPECT_EQ(wav.data, "data");
    EXPECT_EQ(wav.dataSize, 2000u);
    EXPECT_EQ(wav.fileSize, 44u + 2000u);
    EXPECT_EQ(writer.firstTime(), MediaTime::fromSeconds(0));
}

TEST_F(Writer, WhileWritingTheHeaderCountsTheSoundUpToTheLastWholeSecond) {
    // What a crash at each moment would leave: the header never counts more than the file holds,
    // and never less than a second behind it.
    for (int buffer = 0; buffer < 35; ++buffer) {
        writer.append(constant16k(7, 1600, buffer * 0.1));
        auto wav = readWav(file);
        // Must be an ASSERT and come first: the subtraction below is unsigned and would wrap if
        // the header claimed more than the file holds.
        ASSERT_LE(44u + wav.dataSize, wav.fileSize) << buffer;
        ASSERT_EQ(wav.riffSize, 36u + wav.dataSize) << buffer;
        EXPECT_LT(wav.fileSize - 44u - wav.dataSize, 2u * 16000) << buffer;
    }
    // 35 buffers of 0.1 s make 56000 frames, or 3.5 s; the header stands at the third whole
    // second, 48000 frames.
    EXPECT_EQ(readWav(file).dataSize, 2u * 48000);
}

TEST_F(Writer, ReplacesAnExistingFileAndKeepsItPrivate) {
    // The old file is longer than the new one and readable by others, so leftover bytes or kept
    // permissions would show.
    testing::writeAll(file, std::string(5000, 'x'));
    std::filesystem::permissions(file, std::filesystem::perms(0644));
    // The track starts at its first buffer, whatever its time: a start at 3 s puts no silence
    // before these 10 frames.
    writer.append(constant16k(1, 10, 3));
    writer.finalize();
    EXPECT_EQ(permissions(file), 0600u);
    EXPECT_EQ(readWav(file).fileSize, 44u + 20u);
}

struct Unsupported {
    const char* name;
    std::uint32_t formatID, flags, bits;
};

TEST_F(Writer, UnsupportedFormatsFailTheTrackWithoutCreatingAFile) {
    const Unsupported cases[] = {
        {"24-bit integer", StreamFormat::linearPCM, StreamFormat::isSignedInteger, 24},
        {"8-bit integer", StreamFormat::linearPCM, StreamFormat::isSignedInteger, 8},
        {"unsigned 16-bit", StreamFormat::linearPCM, 0, 16},
        {"16-bit float", StreamFormat::linearPCM, StreamFormat::isFloat, 16},
        {"not linear PCM", 0x61616320 /* 'aac ' */, StreamFormat::isFloat, 32},
    };
    for (const auto& c : cases) {
        testing::TempDir own;
        AudioTrackWriter w(own / "t.wav");
        // The data is valid 32-bit audio and only its description changes, so the failure can come
        // from nothing but the format.
        SampleBuffer buffer = interleaved<std::int32_t>(48000, 1, std::vector<std::int32_t>(30, 5), 0);
        buffer.format->formatID = c.formatID;
        buffer.format->formatFlags = c.flags;
        buffer.format->bitsPerChannel = c.bits;
        w.append(buffer);
        EXPECT_EQ(w.failure(), "Format du flux audio non pris en charge.") << c.name;
        EXPECT_FALSE(std::filesystem::exists(own / "t.wav")) << c.name;
        // A good buffer neither revives a failed track nor creates its file.
        w.append(constant16k(1, 10, 0));  // nothing after the failure
        EXPECT_FALSE(w.finalize()) << c.name;
        EXPECT_FALSE(std::filesystem::exists(own / "t.wav")) << c.name;
    }
}

TEST_F(Writer, BuffersWithoutUsableDataFailTheTrack) {
    std::vector<float> bytes(10, 0.5f);
    SampleBuffer tooSmall = interleaved<float>(48000, 2, bytes, 0);
    // Ten floats are 40 bytes, enough for five stereo frames but not six.
    tooSmall.frames = 6;  // needs 48 bytes, holds 40
    SampleBuffer noData = interleaved<float>(48000, 1, bytes, 0);
    noData.buffers[0].data = nullptr;
    SampleBuffer noBuffers = interleaved<float>(48000, 1, bytes, 0);
    noBuffers.buffers.clear();
    SampleBuffer hugeFrameCount = interleaved<float>(48000, 1, bytes, 0);
    // These frames would take 2^62 bytes. The count must be compared with the bytes held before
    // anything is read or sized by it.
    hugeFrameCount.frames = std::int64_t{1} << 60;
    SampleBuffer listUnavailable = interleaved<float>(48000, 1, bytes, 0);
    listUnavailable.bufferListError = "Liste indisponible";

    const std::pair<SampleBuffer, std::string> cases[] = {
        {tooSmall, "Échantillon audio vide."},
        {noData, "Échantillon audio vide."},
        {noBuffers, "Échantillon audio vide."},
        {hugeFrameCount, "Échantillon audio vide."},
        {listUnavailable, "Liste indisponible"},
    };
    for (const auto& [buffer, message] : cases) {
        testing::TempDir own;
        AudioTrackWriter w(own / "t.wav");
        w.append(buffer);
        EXPECT_EQ(w.failure(), message);
        EXPECT_FALSE(std::filesystem::exists(own / "t.wav"));
    }
}

TEST_F(Writer, SkipsUnusableBuffersSilently) {
    // Returns a new valid buffer each time, and emplace_back returns a reference to the stored
    // pair, so each case spoils a single field.
    auto base = [] { return interleaved<float>(48000, 1, std::vector<float>(30, 0.5f), 1); };
    std::vector<std::pair<const char*, SampleBuffer>> cases;
    cases.emplace_back("invalid", base()).second.isValid = false;
    cases.emplace_back("no frames", base()).second.frames = 0;
    cases.emplace_back("negative frames", base()).second.frames = -3;
    cases.emplace_back("untimed", base()).second.presentationTime = MediaTime{};
    cases.emplace_back("indefinite", base()).second.presentationTime.flags |= MediaTime::indefinite;
    cases.emplace_back("no format", base()).second.format.reset();
    cases.emplace_back("rate too low", base()).second.format->sampleRate = 7999;
    cases.emplace_back("rate too high", base()).second.format->sampleRate = 192001;
    cases.emplace_back("rate not a number", base()).second.format->sampleRate = std::nan("");
    // One writer takes them all, so a single buffer that failed the track or started it would show
    // in the checks below.
    for (const auto& [name, buffer] : cases) writer.append(buffer);
    EXPECT_FALSE(writer.failure());
    EXPECT_FALSE(writer.firstTime());
    EXPECT_FALSE(std::filesystem::exists(file));

    // Both limits of the rate range are accepted, and the skipped buffers have done no harm. 24
    // frames become 48 at 8 kHz, and at 192 kHz twelve inputs make one output, giving 2.
    for (double rate : {8000.0, 192000.0}) writer.append(interleaved<float>(rate, 1, std::vector<float>(24, 0.5f), 1));
    EXPECT_EQ(writer.framesWritten(), 48 + 2);
}

TEST_F(Writer, ATrackThatCannotBeCreatedFails) {
    // The writer does not create parent directories, so opening the file fails at the first
    // buffer.
    AudioTrackWriter w(dir / "missing" / "closer.wav");
    w.append(constant16k(1, 10, 0));
    EXPECT_EQ(w.failure(), "Impossible de créer la piste WAV.");
    EXPECT_FALSE(w.finalize());
}

TEST_F(Writer, ASideThatGotNothingLeavesNoFileAndIsNotComplete) {
    // Without any buffer there is no failure to report, yet finalize returns false, so its result
    // alone does not tell an empty track from a failed one.
    EXPECT_FALSE(writer.finalize());
    EXPECT_FALSE(std::filesystem::exists(file));
    EXPECT_EQ(writer.framesWritten(), 0);
    EXPECT_FALSE(writer.firstTime());
}

}  // namespace
}  // namespace recorder
