#pragma once

#include <curl/curl.h>

#include <chrono>
#include <string>

#include "analysis_client/curl_easy.h"

namespace recorder {

// What the plumbing shared by both engine adapters brings back.
struct EngineReply {
    long status = 0;
    std::string contentType;
    std::string body;
};

// An engine's base address without a trailing "/" or "/v1", so that both
// "http://127.0.0.1:8080" and "https://api.example.com/v1" serve.
std::string engineBase(const std::string& url);

// A handle for one request to an engine: http or https only, no redirects, the
// API key as a bearer token when there is one, the whole exchange within budget.
CurlEasy engineHandle(const std::string& url, const std::string& apiKey, std::chrono::seconds budget);

// Performs the request. Throws EngineFailure with a French reason for a
// transport failure, a time-out, or a status outside 200–299 (with the
// engine's own error message when its body carries one).
EngineReply performEngineCall(CURL* easy, std::chrono::seconds budget);

// Whether GET base/v1/models or base/health answers 2xx within a few seconds.
bool probeEngine(const std::string& base, const std::string& apiKey);

}  // namespace recorder
