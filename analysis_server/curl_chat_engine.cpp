/*
 * Sends a prepared chat body to the engine as one JSON POST and returns the raw answer, leaving
 * its reading to the caller.
 */
#include "analysis_server/curl_chat_engine.h"

#include <algorithm>
#include <memory>

#include "analysis_server/curl_engine_call.h"

namespace recorder {
namespace {

struct SlistDeleter {
    void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};

}  // namespace

std::string CurlChatEngine::complete(const nlohmann::json& body, std::chrono::seconds work) {
    // The caller's allowance can lengthen the time limit but never bring it below the configured
    // minimum.
    const auto budget = std::max(work, settings_.shortestBudget);
    // A copy, since the body is const; the three keys set below replace the same keys in it.
    nlohmann::json request = body;
    request["model"] = settings_.model;
    request["temperature"] = 0.2;
    request["stream"] = false;
    const std::string text = request.dump();
    auto easy = engineHandle(engineBase(settings_.url) + "/v1/chat/completions", settings_.apiKey(), budget);
    std::unique_ptr<curl_slist, SlistDeleter> headers(curl_slist_append(nullptr, "Content-Type: application/json"));
    checkCurl(curl_easy_setopt(easy.get(), CURLOPT_HTTPHEADER, headers.get()));
    // libcurl keeps this pointer without copying the text, so text must live until the call has
    // been performed.
    checkCurl(curl_easy_setopt(easy.get(), CURLOPT_POSTFIELDS, text.c_str()));
    checkCurl(curl_easy_setopt(easy.get(), CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(text.size())));
    return performEngineCall(easy.get(), budget).body;
}

bool CurlChatEngine::answers() { return probeEngine(engineBase(settings_.url), settings_.apiKey()); }

}  // namespace recorder
