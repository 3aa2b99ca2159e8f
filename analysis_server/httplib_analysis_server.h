#pragma once

#include <memory>
#include <string>

#include "analysis_server/access.h"
#include "analysis_server/analysis.h"
#include "analysis_server/call_queue.h"
#include "analysis_server/connection_limits.h"
#include "analysis_server/openssl_tls_context.h"

namespace recorder {

class AnsweringHttpServer;

// The analysis protocol over HTTP (or HTTPS) with cpp-httplib: GET /health,
// POST /v1/transcribe and POST /v1/coach, each behind a seller's token, every
// failure answered as {"error": "<French sentence>"}. Transcriptions wait their
// turn in the call queue, their uploads on disk.
class HttplibAnalysisServer {
public:
    HttplibAnalysisServer(Analysis& analysis, Access& access, CallQueue& queue, std::shared_ptr<TlsContext> tls = nullptr,
                          ConnectionLimits limits = {});
    // One token, plain HTTP, calls heard two at a time with no limit on their wait.
    HttplibAnalysisServer(Analysis& analysis, std::string token);
    ~HttplibAnalysisServer();

    // Binds host:port (port 0: any free port) and returns the port, or -1.
    int bind(const std::string& host, int port);
    // Serves until stop(); returns false when serving failed.
    bool serve();
    void stop();
    bool serving() const;

private:
    void route();

    std::unique_ptr<Access> ownAccess_;
    std::unique_ptr<CallQueue> ownQueue_;
    Analysis& analysis_;
    Access& access_;
    CallQueue& queue_;
    std::unique_ptr<AnsweringHttpServer> server_;
};

}  // namespace recorder
