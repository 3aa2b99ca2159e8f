#pragma once

#include "analysis_server/engine_settings.h"
#include "analysis_server/engines.h"

namespace recorder {

// An OpenAI-compatible speech-to-text server (whisper.cpp's server with
// --inference-path /v1/audio/transcriptions, faster-whisper servers, LocalAI,
// hosted APIs), reached with libcurl.
class CurlTranscriptionEngine final : public TranscriptionEngine {
public:
    explicit CurlTranscriptionEngine(EngineSettings settings) : settings_(std::move(settings)) {}
    std::string transcribe(const std::string& wav, double seconds) override;
    bool answers() override;

private:
    EngineSettings settings_;
};

}  // namespace recorder
