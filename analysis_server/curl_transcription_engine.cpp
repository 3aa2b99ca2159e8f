#include "analysis_server/curl_transcription_engine.h"

#include <memory>

#include "analysis_server/curl_engine_call.h"

namespace recorder {
namespace {

struct MimeDeleter {
    void operator()(curl_mime* mime) const { curl_mime_free(mime); }
};

void field(curl_mime* mime, const char* name, const std::string& value) {
    curl_mimepart* part = curl_mime_addpart(mime);
    curl_mime_name(part, name);
    curl_mime_data(part, value.c_str(), CURL_ZERO_TERMINATED);
}

}  // namespace

std::string CurlTranscriptionEngine::transcribe(const std::string& wav, double seconds) {
    const auto budget = transcriptionBudget(seconds, settings_.shortestBudget, settings_.budgetPerAudioSecond);
    auto easy = engineHandle(engineBase(settings_.url) + "/v1/audio/transcriptions", settings_.apiKey(), budget);
    std::unique_ptr<curl_mime, MimeDeleter> mime(curl_mime_init(easy.get()));
    curl_mimepart* file = curl_mime_addpart(mime.get());
    curl_mime_name(file, "file");
    curl_mime_filename(file, "piste.wav");
    curl_mime_type(file, "audio/wav");
    curl_mime_data(file, wav.data(), wav.size());
    field(mime.get(), "model", settings_.model.empty() ? "whisper-1" : settings_.model);
    field(mime.get(), "language", settings_.language.empty() ? "fr" : settings_.language);
    field(mime.get(), "response_format", "verbose_json");
    field(mime.get(), "timestamp_granularities[]", "segment");
    field(mime.get(), "temperature", "0");
    checkCurl(curl_easy_setopt(easy.get(), CURLOPT_MIMEPOST, mime.get()));
    return performEngineCall(easy.get(), budget).body;
}

bool CurlTranscriptionEngine::answers() { return probeEngine(engineBase(settings_.url), settings_.apiKey()); }

}  // namespace recorder
