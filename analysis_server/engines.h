#pragma once

#include <algorithm>
#include <chrono>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>

namespace recorder {

// A speech-to-text engine behind POST /v1/audio/transcriptions.
class TranscriptionEngine {
public:
    virtual ~TranscriptionEngine() = default;
    // The engine's verbose_json answer for one WAV file of the given length.
    // Throws EngineFailure with the reason in French.
    virtual std::string transcribe(const std::string& wav, double seconds) = 0;
    // The same for audio made only when an engine is ready to hear it, so that
    // chunks waiting for their turn hold no memory.
    virtual std::string transcribeMade(const std::function<std::string()>& wav, double seconds) {
        return transcribe(wav(), seconds);
    }
    // The same ahead of the requests waiting for an engine: a caption must not wait behind a call.
    virtual std::string transcribeFirst(const std::string& wav, double seconds) { return transcribe(wav, seconds); }
    // Whether the engine answers its cheap probe now.
    virtual bool answers() = 0;
};

// A language model behind POST /v1/chat/completions.
class ChatEngine {
public:
    virtual ~ChatEngine() = default;
    // The engine's answer body for a request body (without "model"); work is
    // what the request should take on a slow engine, the budget never less than the engine's shortest.
    // Throws EngineFailure with the reason in French.
    virtual std::string complete(const nlohmann::json& body, std::chrono::seconds work) = 0;
    virtual bool answers() = 0;
};

// How long an engine may take for audio of that length: CPU-only recognisers
// are often slower than real time.
inline std::chrono::seconds transcriptionBudget(double seconds, std::chrono::seconds shortest, double perSecond = 2.5) {
    return std::max(shortest, std::chrono::seconds(static_cast<long long>(seconds * perSecond + 0.5)));
}

}  // namespace recorder
