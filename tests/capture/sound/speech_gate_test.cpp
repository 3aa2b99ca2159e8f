/*
 * Runs synthetic sound, hiss for silence and a pulsing tone for a voice, through a SpeechGate and
 * checks where the stretches it returns begin and end. Sound lays its parts one after another,
 * gate() passes them on in pieces and gathers the stretches, and seconds() turns sample positions
 * into time for the comparisons. The noise has a fixed seed, so every run gets the same samples.
 */
#include "capture/sound/speech_gate.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>

namespace recorder {
namespace {

constexpr int rate = 16000;

// A side's sound: a low hiss throughout, and where told a voice: a tone that rises and falls four
// times a second, as syllables do.
class Sound {
public:
    Sound& hiss(double seconds) { return add(seconds, 0); }
    Sound& voice(double seconds) { return add(seconds, 8000); }
    std::vector<std::int16_t> samples;

private:
    Sound& add(double seconds, double amplitude) {
        for (int i = 0; i < int(seconds * rate); ++i) {
            // Time counts from the start of the whole sound, not of this part, so the tone's phase
            // runs on across calls.
            const double t = double(samples.size()) / rate;
            // Swings between 0.2 and 1, so a voice of 8000 peaks between 1600 and 8000 and stays
            // far above the hiss of 30.
            const double syllable = 0.6 + 0.4 * std::sin(2 * M_PI * 4 * t);
            samples.push_back(
                static_cast<std::int16_t>(noise_(random_) + amplitude * syllable * std::sin(2 * M_PI * 220 * t)));
        }
        return *this;
    }
    std::mt19937 random_{7};
    std::uniform_int_distribution<int> noise_{-30, 30};
};

// Fed in uneven pieces, as capture buffers come.
std::vector<SpeechGate::Stretch> gate(const Sound& sound) {
    SpeechGate gate(rate);
    std::vector<SpeechGate::Stretch> stretches;
    std::span<const std::int16_t> rest(sound.samples);
    // The sizes run 337, 548, 759, 970, 1181, 392 and so on. They are never zero, so the loop
    // ends.
    for (std::size_t piece = 337; !rest.empty(); piece = piece % 1000 + 211) {
        auto taken = rest.subspan(0, std::min(piece, rest.size()));
        for (auto& stretch : gate.feed(taken)) stretches.push_back(std::move(stretch));
        rest = rest.subspan(taken.size());
    }
    return stretches;
}

double seconds(std::int64_t samples) { return double(samples) / rate; }

TEST(SpeechGate, AStretchEndsWithAPauseAndKeepsItsWordsWholeAcrossShortOnes) {
    // The voice lasts from 1 s to 3.3 s with a 0.2 s gap at 2.5 s; the 40 ms click comes at 4.3 s.
    // gate() returns only what feed() gives, so the closing hiss has to be long enough to end a
    // stretch.
    const auto stretches = gate(Sound().hiss(1).voice(1.5).hiss(0.2).voice(0.6).hiss(1).voice(0.04).hiss(1));
    ASSERT_EQ(stretches.size(), 1u) << "a short pause inside, a click after";
    EXPECT_NEAR(seconds(stretches[0].start), 0.9, 0.021) << "with a little before the first word";
    EXPECT_NEAR(seconds(stretches[0].start + std::int64_t(stretches[0].samples.size())), 3.5, 0.021)
        << "and a little after the last";
}

TEST(SpeechGate, SpeechThatGoesOnIsCutEveryEightSecondsWithNothingLost) {
    // The voice lasts from 1 s to 11 s: one stretch from 0.9 to 8.9 s, the next from 8.9 to 11.2
    // s.
    const auto stretches = gate(Sound().hiss(1).voice(10).hiss(1));
    ASSERT_EQ(stretches.size(), 2u);
    EXPECT_NEAR(seconds(stretches[0].start), 0.9, 0.021);
    EXPECT_NEAR(seconds(std::int64_t(stretches[0].samples.size())), 8, 0.021);
    EXPECT_EQ(stretches[1].start, stretches[0].start + std::int64_t(stretches[0].samples.size()))
        << "the next follows on at once";
    EXPECT_NEAR(seconds(stretches[1].start + std::int64_t(stretches[1].samples.size())), 11.2, 0.021);
}

TEST(SpeechGate, SilenceAndASteadyHumMakeNoStretch) {
    Sound hum;
    hum.hiss(2);
    for (int i = 0; i < 20 * rate; ++i)  // a hum at -40 dBFS, as from a fan close to the microphone
        hum.samples.push_back(static_cast<std::int16_t>(330 * std::sin(2 * M_PI * 50 * double(i) / rate)));
    EXPECT_TRUE(gate(hum).empty());
    EXPECT_TRUE(gate(Sound()).empty());
}

}  // namespace
}  // namespace recorder
