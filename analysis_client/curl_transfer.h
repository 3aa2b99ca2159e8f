#pragma once

#include "analysis_client/http_exchange.h"

namespace recorder {

// Performs one request with libcurl on the calling thread and waits for the
// whole answer. No redirect is followed, no cookie or cache is kept, only http
// and https are spoken and https certificates are verified. Throws
// PlatformError with curl's description when the transfer fails, and
// RecorderError "Réponse serveur illisible." when the answer is too large.
HttpResponse curlTransfer(const HttpRequest& request, const TransferLimits& limits);

}  // namespace recorder
