#pragma once

// A real HTTP server on 127.0.0.1 for tests that talk to the analysis server
// (or, with a certificate, to the update server): it answers each path with a
// set answer and keeps what every request carried.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace httplib {
class Server;
}

namespace recorder::testing {

class AnalysisServer {
public:
    struct Answer {
        Answer(int status = 200, std::string body = "{}", std::string contentType = "application/json",
               std::vector<std::pair<std::string, std::string>> headers = {})
            : status(status), body(std::move(body)), contentType(std::move(contentType)), headers(std::move(headers)) {}

        int status;
        std::string body;
        std::string contentType;
        std::vector<std::pair<std::string, std::string>> headers;
    };

    struct Received {
        std::string method;
        std::string path;
        // Query items in the order they were sent, still percent-encoded.
        std::vector<std::pair<std::string, std::string>> query;
        // Header names in lower case.
        std::vector<std::pair<std::string, std::string>> headers;
        std::string body;
        std::uintmax_t bodySize = 0;

        std::optional<std::string> header(const std::string& lowerCaseName) const;
    };

    // A certificate and its private key, as PEM files: the server then speaks https.
    struct Tls {
        std::filesystem::path certificate;
        std::filesystem::path key;
    };

    // keepBodies false only counts the bytes of each body (for uploads too large to keep).
    explicit AnalysisServer(bool keepBodies = true, std::optional<Tls> tls = std::nullopt);
    ~AnalysisServer();
    AnalysisServer(const AnalysisServer&) = delete;
    AnalysisServer& operator=(const AnalysisServer&) = delete;

    int port() const { return port_; }
    // "http://127.0.0.1:<port>" (https with a certificate), as a ServerConfig endpoint.
    std::string endpoint() const;

    // Paths without an answer get 404 with an empty body.
    void answer(const std::string& path, Answer answer);
    // Requests on a path without a set answer go on to another server (query, bearer token,
    // content type and body), whose answer comes back; this one still keeps what they carried.
    void relay(const std::string& path, std::string endpoint);
    std::vector<Received> received() const;
    // Runs on the server's thread for each request, before it is answered.
    void whenReceived(std::function<void(const Received&)> hook);

private:
    std::unique_ptr<httplib::Server> server_;
    std::thread thread_;
    int port_ = 0;
    std::string scheme_;
    bool keepBodies_;
    mutable std::mutex mutex_;
    std::map<std::string, Answer> answers_;
    std::map<std::string, std::string> relays_;
    std::function<void(const Received&)> hook_;
    std::vector<Received> received_;
};

}  // namespace recorder::testing
