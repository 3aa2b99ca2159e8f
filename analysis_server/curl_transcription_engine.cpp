/*
 * Uploads one WAV to the speech-to-text engine as a multipart form and returns the raw answer.
 * libcurl pulls the audio through readWav, and seekWav lets it go back; the small form fields are
 * copied by field.
 */
#include "analysis_server/curl_transcription_engine.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>

#include "analysis_server/curl_engine_call.h"

namespace recorder {
namespace {

struct MimeDeleter {
    void operator()(curl_mime* mime) const { curl_mime_free(mime); }
};

// The WAV read by libcurl where it lies: curl_mime_data would copy it (ten minutes are 19 MB).
struct WavReader {
    // Borrowed, so the string must outlive the transfer.
    const std::string& wav;
    std::size_t at = 0;
};

std::size_t readWav(char* buffer, std::size_t size, std::size_t count, void* source) {
    auto* reader = static_cast<WavReader*>(source);
    // Once everything is read this gives 0, which tells libcurl that the data has ended.
    const std::size_t given = std::min(size * count, reader->wav.size() - reader->at);
    std::memcpy(buffer, reader->wav.data() + reader->at, given);
    reader->at += given;
    return given;
}

int seekWav(void* source, curl_off_t offset, int origin) {
    auto* reader = static_cast<WavReader*>(source);
    // libcurl may rewind to send the body again, for example on a new connection. Only absolute
    // positions are accepted; the one just past the end is valid and makes the next read return 0.
    if (origin != SEEK_SET || offset < 0 || static_cast<std::uint64_t>(offset) > reader->wav.size()) return CURL_SEEKFUNC_FAIL;
    reader->at = static_cast<std::size_t>(offset);
    return CURL_SEEKFUNC_OK;
}

void field(curl_mime* mime, const char* name, const std::string& value) {
    curl_mimepart* part = curl_mime_addpart(mime);
    curl_mime_name(part, name);
    // curl_mime_data copies the value, so the temporary strings passed below may vanish at once.
    curl_mime_data(part, value.c_str(), CURL_ZERO_TERMINATED);
}

}  // namespace

std::string CurlTranscriptionEngine::transcribe(const std::string& wav, double seconds) {
    // The time limit depends on the length of the audio as well as on the settings.
    const auto budget = transcriptionBudget(seconds, settings_.shortestBudget, settings_.budgetPerAudioSecond);
    auto easy = engineHandle(engineBase(settings_.url) + "/v1/audio/transcriptions", settings_.apiKey(), budget);
    // The form must live until the request has been performed; declared after the handle, it is
    // freed before it.
    std::unique_ptr<curl_mime, MimeDeleter> mime(curl_mime_init(easy.get()));
    curl_mimepart* file = curl_mime_addpart(mime.get());
    curl_mime_name(file, "file");
    curl_mime_filename(file, "piste.wav");
    curl_mime_type(file, "audio/wav");
    WavReader reader{wav};
    // Giving the size lets libcurl announce the length of the upload in advance. No free callback
    // is passed because reader is a local that owns nothing.
    curl_mime_data_cb(file, static_cast<curl_off_t>(wav.size()), readWav, seekWav, nullptr, &reader);
    field(mime.get(), "model", settings_.model.empty() ? "whisper-1" : settings_.model);
    field(mime.get(), "language", settings_.language.empty() ? "fr" : settings_.language);
    // This form of answer, with the granularity below, brings the segments with their times and
    // not just the text.
    field(mime.get(), "response_format", "verbose_json");
    field(mime.get(), "timestamp_granularities[]", "segment");
    field(mime.get(), "temperature", "0");
    checkCurl(curl_easy_setopt(easy.get(), CURLOPT_MIMEPOST, mime.get()));
    return performEngineCall(easy.get(), budget).body;
}

bool CurlTranscriptionEngine::answers() { return probeEngine(engineBase(settings_.url), settings_.apiKey()); }

}  // namespace recorder
