#pragma once

// Real French speech for the analysis server's tests: sentences spoken by
// espeak-ng, resampled by sox to mono 16-bit 16 kHz, placed at chosen times in
// a track whose silences carry a faint noise, like a microphone's.

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace recorder::testing {

// One spoken sentence, its silent ends trimmed. Made once per text, voice and process.
const std::vector<std::int16_t>& spokenSentence(const std::string& text, const std::string& voice = "fr");
// The other party's voice, a woman's.
inline const std::string otherVoice = "fr+f3";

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

// An upload body: the closer's WAV file's length in 4 big-endian bytes, that file, the client's.
std::string uploadBody(const std::string& closerWav, const std::string& clientWav);

// A few sentences of a sales call, to place.
const std::vector<std::string>& callSentences();

// A call taken on loudspeakers: the closer's microphone hears the client
// through a room (delayed, attenuated, with reflections over a 200 ms tail)
// and a noise at noiseDbfs (none when 0). The client speaks alone, then the closer alone,
// then both at once. The client's track starts clientOffsetMs later.
struct EchoCall {
    std::vector<std::int16_t> closer, client;
    std::int64_t clientOffsetMs = 700;
    // In the closer's track's milliseconds; the client's stretch with its echo's end.
    std::pair<std::int64_t, std::int64_t> clientAlone, closerAlone, bothCloser;
};
// echo false: a headset, the same call without the client in the closer's track.
EchoCall echoCall(int delayMs, double attenuationDb, bool echo = true, double noiseDbfs = -50);

}  // namespace recorder::testing
