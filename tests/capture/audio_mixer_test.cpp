/*
 * Feeds an AudioMixer small blocks at hand-picked nanosecond times and checks the chunks that take
 * and flush give back. The mixers run at 1000 frames a second, so one sample stands for one
 * millisecond and the expected lengths follow directly from the times.
 */
#include "capture/audio_mixer.h"

#include <gtest/gtest.h>

namespace recorder {
namespace {

constexpr std::int64_t ms = 1'000'000;

TEST(Mixer, SumsConcurrentInputsAtTheirTimes) {
    AudioMixer mixer(1000);  // one frame per millisecond
    std::vector<float> ones(10, 1.f), twos(10, 2.f);
    mixer.add(1, 100 * ms, ones.data(), ones.size());
    mixer.add(2, 105 * ms, twos.data(), twos.size());
    auto chunk = mixer.flush();
    ASSERT_TRUE(chunk);
    EXPECT_EQ(chunk->timeNs, 100 * ms);
    EXPECT_EQ(chunk->samples, (std::vector<float>{1, 1, 1, 1, 1, 3, 3, 3, 3, 3, 2, 2, 2, 2, 2}));
    EXPECT_FALSE(mixer.flush());
}

TEST(Mixer, LaysAnInputEndToEndDespiteJitterAndPlacesItAnewAfterAGap) {
    AudioMixer mixer(1000);
    std::vector<float> block(10, 1.f);
    mixer.add(1, 100 * ms, block.data(), 10);
    // 140 ms past the input's end at 110 still joins on; the block at 500 comes 380 ms after the
    // end at 120 and keeps its own time.
    mixer.add(1, 250 * ms, block.data(), 10);  // the latency estimate moved: continues at 110
    auto first = mixer.take(400 * ms);
    ASSERT_TRUE(first);
    EXPECT_EQ(first->samples, std::vector<float>(20, 1.f));
    mixer.add(1, 500 * ms, block.data(), 10);  // a real pause: placed by its time
    auto second = mixer.flush();
    ASSERT_TRUE(second);
    EXPECT_EQ(second->timeNs, 500 * ms);
    EXPECT_EQ(second->samples.size(), 10u);
}

TEST(Mixer, HandsOutOnlyWhatIsOldEnoughAndNeverChangesItAfterwards) {
    AudioMixer mixer(1000);
    std::vector<float> block(10, 1.f);
    mixer.add(1, 100 * ms, block.data(), 10);
    auto early = mixer.take(105 * ms);
    ASSERT_TRUE(early);
    EXPECT_EQ(early->samples.size(), 5u);
    // take handed out frames 100 to 104, so only frames 105 to 109 of this block are summed: 1 + 1
    // = 2.
    mixer.add(2, 100 * ms, block.data(), 10);  // late: its first half is past
    auto rest = mixer.flush();
    ASSERT_TRUE(rest);
    EXPECT_EQ(rest->timeNs, 105 * ms);
    EXPECT_EQ(rest->samples, std::vector<float>(5, 2.f));
}

TEST(Mixer, IgnoresASpanNoClockCouldMake) {
    AudioMixer mixer(1000);
    std::vector<float> block(10, 1.f);
    mixer.add(1, 0, block.data(), 10);
    // Bridging the distance would take 3.6 million frames of silence; the chunk holds the ten
    // pending samples alone.
    mixer.add(2, 3'600'000 * ms, block.data(), 10);  // an hour away while the first is pending
    auto chunk = mixer.flush();
    ASSERT_TRUE(chunk);
    EXPECT_EQ(chunk->samples.size(), 10u);
}

}  // namespace
}  // namespace recorder
