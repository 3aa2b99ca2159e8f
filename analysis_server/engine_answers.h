#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace recorder {

// One segment of a transcription engine's verbose_json answer, times in seconds
// of the audio that was sent.
struct HeardSegment {
    double start = 0;
    double end = 0;
    std::string text;
    std::optional<double> noSpeechProb;
    std::optional<double> avgLogprob;
};

// The segments of a /v1/audio/transcriptions answer (OpenAI, whisper.cpp,
// faster-whisper, LocalAI shapes). Throws EngineFailure when the body is not one.
std::vector<HeardSegment> readTranscription(std::string_view body);

// Whisper's own rule for a window of silence: likely no speech and a poor decoding.
bool heardNoSpeech(const HeardSegment& segment);

// The message of an engine's error body: {"error":{"message":…}} (OpenAI) or
// {"error":"…"} (whisper.cpp); nothing when the body is neither.
std::optional<std::string> engineErrorMessage(std::string_view body);

// choices[0].message.content of a /v1/chat/completions answer. Throws EngineFailure.
std::string chatContent(std::string_view body);

}  // namespace recorder
