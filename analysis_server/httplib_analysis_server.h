#pragma once

#include <memory>
#include <string>

#include "analysis_server/analysis.h"

namespace httplib {
class Server;
}

namespace recorder {

// The analysis protocol over HTTP with cpp-httplib: GET /health,
// POST /v1/transcribe and POST /v1/coach, each behind the bearer token, every
// failure answered as {"error": "<French sentence>"}.
class HttplibAnalysisServer {
public:
    HttplibAnalysisServer(Analysis& analysis, std::string token);
    ~HttplibAnalysisServer();

    // Binds host:port (port 0: any free port) and returns the port, or -1.
    int bind(const std::string& host, int port);
    // Serves until stop(); returns false when serving failed.
    bool serve();
    void stop();
    bool serving() const;

private:
    Analysis& analysis_;
    std::string token_;
    std::unique_ptr<httplib::Server> server_;
};

}  // namespace recorder
