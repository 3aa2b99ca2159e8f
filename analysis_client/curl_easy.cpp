/*
 * Creates libcurl handles that free themselves, and turns setup codes into exceptions.
 */
#include "analysis_client/curl_easy.h"

#include <mutex>

#include "model/errors.h"

namespace recorder {

CurlEasy newCurlEasy() {
    static std::once_flag once;
    // Transfers start on several threads, so call_once makes latecomers wait for the setup.
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
    CurlEasy easy(curl_easy_init());
    if (!easy) throw PlatformError(curl_easy_strerror(CURLE_FAILED_INIT));
    return easy;
}

void checkCurl(CURLcode code) {
    if (code != CURLE_OK) throw PlatformError(curl_easy_strerror(code));
}

}  // namespace recorder
