/*
 * Carries out the HTTP exchanges that the engine adapters have in common. An adapter shortens the
 * configured address with engineBase, gets a limited handle from engineHandle, adds its own body
 * and passes the handle to performEngineCall, which returns a 2xx reply or throws EngineFailure.
 * probeEngine follows the same path with a short budget and turns the outcome into yes or no.
 */
#include "analysis_server/curl_engine_call.h"

#include <memory>

#include "analysis_server/answer_error.h"
#include "analysis_server/engine_answers.h"

namespace recorder {
namespace {


// libcurl calls this once for each piece received, so the pieces are appended; returning any other
// count would abort the transfer.
std::size_t collect(char* data, std::size_t size, std::size_t count, void* target) {
    static_cast<std::string*>(target)->append(data, size * count);
    return size * count;
}

constexpr auto probeBudget = std::chrono::seconds(5);

}  // namespace

std::string engineBase(const std::string& url) {
    std::string base = url;
    while (!base.empty() && base.back() == '/') base.pop_back();
    // Slashes are stripped first, so an address ending in "/v1/" is also recognised here; without
    // this, the adapters' own "/v1/..." would double the prefix.
    if (base.size() >= 3 && base.compare(base.size() - 3, 3, "/v1") == 0) base.resize(base.size() - 3);
    return base;
}

CurlEasy engineHandle(const std::string& url, const std::string& apiKey, std::chrono::seconds budget) {
    CurlEasy easy = newCurlEasy();
    checkCurl(curl_easy_setopt(easy.get(), CURLOPT_URL, url.c_str()));
    checkCurl(curl_easy_setopt(easy.get(), CURLOPT_PROTOCOLS_STR, "http,https"));
    checkCurl(curl_easy_setopt(easy.get(), CURLOPT_FOLLOWLOCATION, 0L));
    // Keeps libcurl from using signals for its time-outs, which is unsuitable in a program with
    // several threads.
    checkCurl(curl_easy_setopt(easy.get(), CURLOPT_NOSIGNAL, 1L));
    checkCurl(curl_easy_setopt(easy.get(), CURLOPT_CONNECTTIMEOUT, 10L));
    // Covers the whole exchange, connection included, so the 10 s above only bound its first
    // stage.
    checkCurl(curl_easy_setopt(easy.get(), CURLOPT_TIMEOUT, static_cast<long>(budget.count())));
    if (!apiKey.empty()) {
        // The key goes only in this header; nothing else ever prints it.
        checkCurl(curl_easy_setopt(easy.get(), CURLOPT_HTTPAUTH, CURLAUTH_BEARER));
        checkCurl(curl_easy_setopt(easy.get(), CURLOPT_XOAUTH2_BEARER, apiKey.c_str()));
    }
    return easy;
}

EngineReply performEngineCall(CURL* easy, std::chrono::seconds budget) {
    EngineReply reply;
    checkCurl(curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, collect));
    // The handle keeps pointing at this local reply after the return, so a second transfer must
    // come through here again.
    checkCurl(curl_easy_setopt(easy, CURLOPT_WRITEDATA, &reply.body));
    const CURLcode code = curl_easy_perform(easy);
    if (code == CURLE_OPERATION_TIMEDOUT)
        throw EngineFailure("il n’a pas répondu dans le délai de " + std::to_string(budget.count()) + " s.");
    if (code == CURLE_COULDNT_CONNECT || code == CURLE_COULDNT_RESOLVE_HOST)
        throw EngineFailure("il ne répond pas à son adresse (" + std::string(curl_easy_strerror(code)) + ").");
    if (code != CURLE_OK) throw EngineFailure(std::string("l’échange a échoué (") + curl_easy_strerror(code) + ").");
    curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &reply.status);
    char* type = nullptr;
    // The string belongs to the handle and may be null when no type was sent, hence the test and
    // the copy.
    if (curl_easy_getinfo(easy, CURLINFO_CONTENT_TYPE, &type) == CURLE_OK && type) reply.contentType = type;
    if (reply.status < 200 || reply.status > 299) {
        std::string reason = "il a répondu avec le statut " + std::to_string(reply.status);
        if (auto message = engineErrorMessage(reply.body)) reason += " · " + *message;
        throw EngineFailure(reason + ".");
    }
    // A 2xx status alone is not enough: a web server at a mistaken address may well answer with a
    // page.
    if (reply.contentType.find("html") != std::string::npos)
        throw EngineFailure("il a répondu par une page web au lieu de JSON ; vérifie son adresse.");
    return reply;
}

bool probeEngine(const std::string& base, const std::string& apiKey) {
    // The first path that succeeds settles it; the second is tried after any failure of the first,
    // so an engine that stays silent costs about 10 s.
    for (const char* path : {"/v1/models", "/health"}) {
        try {
            auto easy = engineHandle(base + path, apiKey, probeBudget);
            performEngineCall(easy.get(), probeBudget);
            return true;
        } catch (const std::exception&) {
        }
    }
    return false;
}

}  // namespace recorder
