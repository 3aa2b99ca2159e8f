#pragma once

// Real French speech for the analysis server's tests: sentences spoken by
// espeak-ng, resampled by sox to mono 16-bit 16 kHz, placed at chosen times in
// a track whose silences carry a faint noise, like a microphone's.

#include <cstdint>
#include <string>
#include <vector>

namespace recorder::testing {

// One spoken sentence, its silent ends trimmed. Made once per text and process.
const std::vector<std::int16_t>& spokenSentence(const std::string& text);

struct PlacedSentence {
    double at = 0;  // seconds from the track's start
    std::string text;
};

struct SpeechTrack {
    std::vector<std::int16_t> samples;
    // Where each sentence's sound begins and ends, in milliseconds of the track.
    std::vector<std::pair<std::int64_t, std::int64_t>> spans;
};

SpeechTrack speechTrack(const std::vector<PlacedSentence>& sentences, double seconds);

// A few sentences of a sales call, to place.
const std::vector<std::string>& callSentences();

}  // namespace recorder::testing
