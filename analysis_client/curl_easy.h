#pragma once

#include <curl/curl.h>

#include <memory>

namespace recorder {

struct CurlEasyDeleter {
    void operator()(CURL* easy) const { curl_easy_cleanup(easy); }
};
using CurlEasy = std::unique_ptr<CURL, CurlEasyDeleter>;

// A new libcurl handle. libcurl's global state is set up once for the whole
// process first, whichever client asks. Throws PlatformError.
CurlEasy newCurlEasy();

// Throws PlatformError with curl's description when a setup call failed.
void checkCurl(CURLcode code);

}  // namespace recorder
