#include "tests/support/analysis_server.h"

#include <httplib.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <limits>
#include <stdexcept>

namespace recorder::testing {
namespace {

// The lambda takes unsigned char because std::tolower is undefined for most negative values.
std::string lowerCase(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
    return text;
}

// Splits the raw target by hand, so order, duplicates and percent-encoding survive. "/a?x=1&y"
// gives {"x","1"} and {"y",""}; a query that is empty or ends in "&" yields a last item with empty
// name and value.
std::vector<std::pair<std::string, std::string>> queryInOrder(const std::string& target) {
    std::vector<std::pair<std::string, std::string>> items;
    auto mark = target.find('?');
    if (mark == std::string::npos) return items;
    std::string rest = target.substr(mark + 1);
    std::size_t start = 0;
    while (start <= rest.size()) {
        auto end = rest.find('&', start);
        if (end == std::string::npos) end = rest.size();
        std::string item = rest.substr(start, end - start);
        auto equals = item.find('=');
        if (equals == std::string::npos) items.emplace_back(item, "");
        else items.emplace_back(item.substr(0, equals), item.substr(equals + 1));
        start = end + 1;
    }
    return items;
}

// The request as it came, sent on to `endpoint`; its answer given back.
void relayed(const std::string& endpoint, const httplib::Request& request, const AnalysisServer::Received& received,
             httplib::Response& response) {
    httplib::Client client(endpoint);
    client.set_read_timeout(120, 0);
    httplib::Headers headers;
    if (auto bearer = received.header("authorization")) headers.emplace("Authorization", *bearer);
    const auto contentType = received.header("content-type").value_or("application/octet-stream");
    auto answer = client.Post(request.target, headers, received.body, contentType);
    // No answer at all (connection refused, timeout) becomes a 502 with an empty body; an error
    // status from the other server is passed on as it is.
    if (!answer) {
        response.status = 502;
        return;
    }
    response.status = answer->status;
    response.set_content(answer->body, answer->get_header_value("Content-Type"));
}

}  // namespace

// Compares exactly, so the name must be given in lower case, as the handler stores them; the first
// of repeated headers wins.
std::optional<std::string> AnalysisServer::Received::header(const std::string& lowerCaseName) const {
    for (const auto& [name, value] : headers)
        if (name == lowerCaseName) return value;
    return std::nullopt;
}

AnalysisServer::AnalysisServer(bool keepBodies, std::optional<Tls> tls)
    : server_(tls ? std::make_unique<httplib::SSLServer>(tls->certificate.c_str(), tls->key.c_str())
                  : std::make_unique<httplib::Server>()),
      scheme_(tls ? "https" : "http"),
      keepBodies_(keepBodies) {
    if (!server_->is_valid()) throw std::runtime_error("the test server cannot use its certificate");
    server_->set_payload_max_length(std::numeric_limits<std::size_t>::max());
    auto handle = [this](const httplib::Request& request, httplib::Response& response,
                         const httplib::ContentReader* reader) {
        Received received;
        received.method = request.method;
        received.path = request.path;
        received.query = queryInOrder(request.target);
        for (const auto& [name, value] : request.headers) received.headers.emplace_back(lowerCase(name), value);
        // Null for GET. A POST body arrives in chunks that are counted even when not kept;
        // returning true asks for the next one.
        if (reader) {
            (*reader)([&](const char* data, std::size_t length) {
                received.bodySize += length;
                if (keepBodies_) received.body.append(data, length);
                return true;
            });
        }
        std::function<void(const Received&)> hook;
        {
            // Copied under the lock and called without it, so the hook may itself call answer(),
            // relay() or received(). The lookups come later, so an answer it sets serves this very
            // request.
            std::lock_guard lock(mutex_);
            hook = hook_;
        }
        if (hook) hook(received);
        std::unique_lock lock(mutex_);
        auto relay = relays_.find(request.path);
        if (relay != relays_.end() && !answers_.contains(request.path)) {
            // Copied, since relay() may replace the string once the lock is released; the exchange
            // can be slow and must not hold up other threads.
            const std::string endpoint = relay->second;
            lock.unlock();
            relayed(endpoint, request, received, response);
            lock.lock();
            received_.push_back(std::move(received));
            return;
        }
        // Recorded before the response goes out, so a client that has its answer finds its request
        // in received().
        received_.push_back(std::move(received));
        auto it = answers_.find(request.path);
        if (it == answers_.end()) {
            response.status = 404;
            return;
        }
        response.status = it->second.status;
        for (const auto& [name, value] : it->second.headers) response.set_header(name, value);
        response.set_content(it->second.body, it->second.contentType);
    };
    server_->Get(".*", [handle](const httplib::Request& request, httplib::Response& response) {
        handle(request, response, nullptr);
    });
    server_->Post(".*", [handle](const httplib::Request& request, httplib::Response& response,
                                 const httplib::ContentReader& reader) { handle(request, response, &reader); });
    port_ = server_->bind_to_any_port("127.0.0.1");
    if (port_ < 0) throw std::runtime_error("the test server cannot listen on 127.0.0.1");
    // The socket already listens: requests wait in its backlog until the thread serves them.
    thread_ = std::thread([this] { server_->listen_after_bind(); });
    // stop() only reaches a server that has begun listening.
    while (!server_->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

AnalysisServer::~AnalysisServer() {
    // stop() makes listen_after_bind() return; the join then keeps the thread from outliving the
    // members it uses.
    server_->stop();
    thread_.join();
}

std::string AnalysisServer::endpoint() const { return scheme_ + "://127.0.0.1:" + std::to_string(port_); }

void AnalysisServer::answer(const std::string& path, Answer answer) {
    std::lock_guard lock(mutex_);
    answers_[path] = std::move(answer);
}

void AnalysisServer::relay(const std::string& path, std::string endpoint) {
    std::lock_guard lock(mutex_);
    relays_[path] = std::move(endpoint);
}

void AnalysisServer::whenReceived(std::function<void(const Received&)> hook) {
    std::lock_guard lock(mutex_);
    hook_ = std::move(hook);
}

// Hands out a copy, so the caller can go through it while the server adds more.
std::vector<AnalysisServer::Received> AnalysisServer::received() const {
    std::lock_guard lock(mutex_);
    return received_;
}

}  // namespace recorder::testing
