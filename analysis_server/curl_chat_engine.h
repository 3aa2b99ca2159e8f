#pragma once

#include "analysis_server/engine_settings.h"
#include "analysis_server/engines.h"

namespace recorder {

// An OpenAI-compatible chat server with structured output (llama.cpp's
// llama-server, Ollama ≥ 0.5, hosted APIs), reached with libcurl.
class CurlChatEngine final : public ChatEngine {
public:
    explicit CurlChatEngine(EngineSettings settings) : settings_(std::move(settings)) {}
    std::string complete(const nlohmann::json& body, std::chrono::seconds work) override;
    bool answers() override;

private:
    EngineSettings settings_;
};

}  // namespace recorder
