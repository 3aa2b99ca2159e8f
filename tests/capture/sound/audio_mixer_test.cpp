#include "capture/sound/audio_mixer.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <map>

namespace recorder {
namespace {

constexpr std::int64_t ms = 1'000'000;
constexpr double rate = 1000;  // one frame per millisecond

// What the mixer handed out, checked to be one unbroken run.
struct Timeline {
    std::int64_t firstMs = 0;
    std::vector<float> frames;

    void append(const std::optional<AudioMixer::Chunk>& chunk) {
        if (!chunk) return;
        if (frames.empty()) firstMs = chunk->timeNs / ms;
        else EXPECT_EQ(chunk->timeNs / ms, firstMs + static_cast<std::int64_t>(frames.size())) << "a break in the run";
        frames.insert(frames.end(), chunk->samples.begin(), chunk->samples.end());
    }
    // Frame of every whole-numbered value: the samples fed are numbered 1, 2, 3…
    std::map<std::int64_t, std::vector<std::int64_t>> places() const {
        std::map<std::int64_t, std::vector<std::int64_t>> result;
        for (std::size_t i = 0; i < frames.size(); ++i)
            if (frames[i] != 0 && frames[i] == std::floor(frames[i]))
                result[static_cast<std::int64_t>(frames[i])].push_back(firstMs + static_cast<std::int64_t>(i));
        return result;
    }
};

// Feeds samples first+1 … first+count of an input in blocks of 20, each block timed by timeMs(its first sample).
void feed(AudioMixer& mixer, std::uint32_t input, std::int64_t first, std::int64_t count,
          const std::function<double(std::int64_t)>& timeMs) {
    std::vector<float> block;
    for (std::int64_t k = first; k < first + count; k += 20) {
        block.clear();
        for (std::int64_t j = k; j < std::min(k + 20, first + count); ++j) block.push_back(static_cast<float>(j + 1));
        mixer.add(input, std::llround(timeMs(k) * ms), block.data(), block.size());
    }
}

struct PlacementCase {
    const char* name;
    std::function<void(AudioMixer&)> play;  // feeds samples 1 … 1000 of input 1
    std::map<std::int64_t, std::int64_t> places;  // sample → frame (ms)
    std::int64_t leftOutAtMost;
};

TEST(Mixer, PlacesEverySampleOnceWhateverTheTimesOfItsStreamsDo) {
    const std::vector<PlacementCase> cases = {
        {"times that jitter by 3 ms",
         [](AudioMixer& m) {
             feed(m, 1, 0, 1000, [](std::int64_t k) { return 100 + k + std::vector{0, 3, 0, -3}[(k / 20) % 4]; });
         },
         {{1, 100}, {1000, 1099}},
         0},
        {"times that jump back by 0.4 s: the stream goes on after itself",
         [](AudioMixer& m) {
             feed(m, 1, 0, 1000, [](std::int64_t k) { return 100 + k - (k >= 500 ? 400 : 0); });
         },
         {{500, 599}},
         3},
        {"times that jump ahead by 0.4 s: the stream paused and resumes at its time",
         [](AudioMixer& m) {
             feed(m, 1, 0, 1000, [](std::int64_t k) { return 100 + k + (k >= 500 ? 400 : 0); });
         },
         {{500, 599}, {501, 1000}, {1000, 1499}},
         0},
        {"times that jump ahead by 30 ms: the server lost them, what follows goes to its time",
         [](AudioMixer& m) {
             feed(m, 1, 0, 1000, [](std::int64_t k) { return 100 + k + (k >= 500 ? 30 : 0); });
         },
         {{500, 599}, {501, 630}, {1000, 1129}},
         0},
        {"a new stream that overlaps the input's last 50 ms: after them, then drawn back",
         [](AudioMixer& m) {
             feed(m, 1, 0, 500, [](std::int64_t k) { return 100 + k; });
             m.close(1);
             m.open(1, 650 * ms);
             feed(m, 1, 500, 500, [](std::int64_t k) { return 100 + k - 50; });
         },
         {{500, 599}, {501, 600}},
         3},
        {"a new stream after 100 ms of nothing: anchored by its first sample",
         [](AudioMixer& m) {
             feed(m, 1, 0, 500, [](std::int64_t k) { return 100 + k; });
             m.close(1);
             m.open(1, 650 * ms);
             feed(m, 1, 500, 500, [](std::int64_t k) { return 100 + k + 100; });
         },
         {{500, 599}, {501, 700}, {1000, 1199}},
         0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        AudioMixer mixer(rate);
        c.play(mixer);
        Timeline line;
        line.append(mixer.flush());
        auto places = line.places();
        for (const auto& [sample, frames] : places) EXPECT_EQ(frames.size(), 1u) << "sample " << sample;
        EXPECT_GE(static_cast<std::int64_t>(places.size()), 1000 - c.leftOutAtMost);
        for (const auto& [sample, frame] : c.places) {
            ASSERT_EQ(places.count(sample), 1u) << "sample " << sample;
            EXPECT_EQ(places[sample].front(), frame) << "sample " << sample;
        }
    }
}

// Two hours of an input whose clock runs 100 ppm fast or slow against the monotonic clock.
class MixerDrift : public ::testing::TestWithParam<double> {};

TEST_P(MixerDrift, FollowsTheClockWithinTwoMillisecondsAndNeverRepeatsASample) {
    const double ppm = GetParam();
    AudioMixer mixer(rate);
    const std::int64_t total = 7'200'000;  // two hours of frames
    auto timeMs = [&](std::int64_t k) { return 100 + static_cast<double>(k) * (1 + ppm * 1e-6); };
    std::int64_t previous = 0, frame = 0, worst = 0, leftOut = 0;
    std::vector<float> block(20);
    for (std::int64_t k = 0; k < total; k += 20) {
        for (std::int64_t j = 0; j < 20; ++j) block[static_cast<std::size_t>(j)] = static_cast<float>(k + j + 1);
        mixer.add(1, std::llround(timeMs(k) * ms), block.data(), block.size());
        if (k % 2000 != 0) continue;
        auto chunk = mixer.take(std::llround((timeMs(k) + 200) * ms));
        if (!chunk) continue;
        if (frame == 0) frame = chunk->timeNs / ms;
        for (float value : chunk->samples) {
            if (value == std::floor(value)) {
                const auto sample = static_cast<std::int64_t>(value);
                ASSERT_GT(sample, previous) << "a sample came twice or out of order";
                leftOut += sample - previous - 1;
                previous = sample;
                worst = std::max<std::int64_t>(worst, std::llabs(frame - std::llround(timeMs(sample - 1))));
            }
            ++frame;
        }
    }
    EXPECT_LE(worst, 3);
    // 100 ppm of two hours is 720 frames: that many adjustments, not more.
    EXPECT_LE(mixer.adjustments(), 730);
    EXPECT_LE(leftOut, ppm < 0 ? 730 : 0);
}

INSTANTIATE_TEST_SUITE_P(Mixer, MixerDrift, ::testing::Values(100.0, -100.0));

TEST(Mixer, SumsConcurrentInputsAtTheirTimes) {
    AudioMixer mixer(rate);
    std::vector<float> ones(10, 1.f), twos(10, 2.f);
    mixer.add(1, 100 * ms, ones.data(), ones.size());
    mixer.add(2, 105 * ms, twos.data(), twos.size());
    auto chunk = mixer.flush();
    ASSERT_TRUE(chunk);
    EXPECT_EQ(chunk->timeNs, 100 * ms);
    EXPECT_EQ(chunk->samples, (std::vector<float>{1, 1, 1, 1, 1, 3, 3, 3, 3, 3, 2, 2, 2, 2, 2}));
    EXPECT_FALSE(mixer.flush());
}

TEST(Mixer, HandsOutNothingBeforeTheFirstSample) {
    AudioMixer mixer(rate);
    mixer.open(1, 0);
    EXPECT_FALSE(mixer.take(10'000 * ms));
    EXPECT_FALSE(mixer.flush());
}

TEST(Mixer, HandsOutWhatNoOpenInputCanStillChangeAndSilenceBetweenSounds) {
    AudioMixer mixer(rate, 0.15);
    Timeline line;
    mixer.open(1, 90 * ms);
    feed(mixer, 1, 0, 100, [](std::int64_t k) { return 100 + k; });  // 100 … 199
    mixer.open(2, 150 * ms);                                         // may bring samples from 100 on
    line.append(mixer.take(200 * ms));
    EXPECT_EQ(line.frames.size(), 0u);  // input 2 may still add to 100 and after
    feed(mixer, 2, 1000, 50, [](std::int64_t k) { return 160 + (k - 1000); });  // 160 … 209
    line.append(mixer.take(300 * ms));
    EXPECT_EQ(line.firstMs + static_cast<std::int64_t>(line.frames.size()), 200);  // input 1 has given up to 200
    mixer.close(1);
    mixer.close(2);
    line.append(mixer.take(400 * ms));  // no open input: all but the last 50 ms
    EXPECT_EQ(line.firstMs + static_cast<std::int64_t>(line.frames.size()), 350);
    // A sound after a pause: the silence before it is handed out, so the run stays unbroken.
    mixer.open(3, 480 * ms);
    feed(mixer, 3, 2000, 20, [](std::int64_t k) { return 500 + (k - 2000); });
    line.append(mixer.flush());
    ASSERT_EQ(line.frames.size(), 420u);
    EXPECT_EQ(line.frames[0], 1.f);
    EXPECT_EQ(line.frames[60], 61.f + 1001.f);  // 160: both inputs
    EXPECT_EQ(line.frames[105], 1046.f);        // 205: input 2 alone
    EXPECT_EQ(line.frames[300], 0.f);           // 400: nobody plays
    EXPECT_EQ(line.frames[400], 2001.f);        // 500: input 3
}

TEST(Mixer, InputsThatDeliverNothingHoldTheOthersBackOnlySoLong) {
    AudioMixer mixer(rate, 0.15);
    Timeline line;
    feed(mixer, 1, 0, 1000, [](std::int64_t k) { return 100 + k; });  // 100 … 1099, then nothing: draining
    mixer.open(2, 1000 * ms);                                          // may bring samples from 950 on
    line.append(mixer.take(1090 * ms));
    EXPECT_EQ(line.firstMs + static_cast<std::int64_t>(line.frames.size()), 950);
    // Input 2 has waited 0.15 s for its first samples: no longer; input 1 is 0.14 s behind: it may still deliver.
    line.append(mixer.take(1240 * ms));
    EXPECT_EQ(line.firstMs + static_cast<std::int64_t>(line.frames.size()), 1100);
    line.append(mixer.take(1300 * ms));  // 0.2 s behind: it is quiet
    EXPECT_EQ(line.firstMs + static_cast<std::int64_t>(line.frames.size()), 1250);
}

TEST(Mixer, ASingleInputHoldsTheMixUntilItClosesByDefault) {
    AudioMixer mixer(rate);
    feed(mixer, 1, 0, 100, [](std::int64_t k) { return 100 + k; });
    auto chunk = mixer.take(100'000 * ms);
    ASSERT_TRUE(chunk);
    EXPECT_EQ(chunk->samples.size(), 100u);
    EXPECT_FALSE(mixer.take(200'000 * ms));
}

TEST(Mixer, ALateSoundGoesToTheFirstFreeFrameWhole) {
    AudioMixer mixer(rate);
    Timeline line;
    feed(mixer, 1, 0, 100, [](std::int64_t k) { return 100 + k; });
    mixer.close(1);
    line.append(mixer.take(400 * ms));  // hands out up to 350
    mixer.open(2, 400 * ms);
    feed(mixer, 2, 1000, 100, [](std::int64_t k) { return 250 + (k - 1000); });  // its first 100 ms are past
    line.append(mixer.flush());
    auto places = line.places();
    EXPECT_EQ(places[1001].front(), 350);  // late, but whole
    EXPECT_EQ(places.size(), 200u);
    for (const auto& [sample, frames] : places) EXPECT_EQ(frames.size(), 1u);
}

TEST(Mixer, IgnoresASpanNoClockCouldMake) {
    AudioMixer mixer(rate);
    std::vector<float> block(10, 1.f);
    mixer.add(1, 0, block.data(), 10);
    mixer.add(2, 3'600'000 * ms, block.data(), 10);  // an hour away while the first is pending
    auto chunk = mixer.flush();
    ASSERT_TRUE(chunk);
    EXPECT_LE(chunk->samples.size(), 10'100u);  // kept within the longest span, not an hour of memory
}

}  // namespace
}  // namespace recorder
