#include "analysis_server/httplib_connections.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <system_error>
#include <thread>

namespace recorder {
namespace {

using Clock = std::chrono::steady_clock;

// Set by the answer being written on this thread; read by its connection's loop.
thread_local bool answerEndsConnection = false;
// Set by this thread's connection when its client misses a deadline.
thread_local bool clientFellBehind = false;

// A client that goes quiet this long while we drain has stopped sending.
constexpr auto drainStall = std::chrono::seconds(2);
// However much it still sends, a client holds its closing connection no longer.
constexpr auto longestLinger = std::chrono::seconds(30);

bool waitFor(int fd, short events, std::chrono::milliseconds timeout) {
    pollfd entry{fd, events, 0};
    for (;;) {
        const int ready = ::poll(&entry, 1, static_cast<int>(timeout.count()));
        if (ready >= 0) return ready > 0;
        if (errno != EINTR) return false;
    }
}

void address(int fd, bool remote, std::string& ip, int& port) {
    sockaddr_storage storage{};
    socklen_t length = sizeof storage;
    const int got = remote ? ::getpeername(fd, reinterpret_cast<sockaddr*>(&storage), &length)
                           : ::getsockname(fd, reinterpret_cast<sockaddr*>(&storage), &length);
    if (got != 0) return;
    char text[INET6_ADDRSTRLEN] = {};
    if (storage.ss_family == AF_INET) {
        auto* v4 = reinterpret_cast<sockaddr_in*>(&storage);
        ::inet_ntop(AF_INET, &v4->sin_addr, text, sizeof text);
        port = ntohs(v4->sin_port);
    } else if (storage.ss_family == AF_INET6) {
        auto* v6 = reinterpret_cast<sockaddr_in6*>(&storage);
        ::inet_ntop(AF_INET6, &v6->sin6_addr, text, sizeof text);
        port = ntohs(v6->sin6_port);
    }
    ip = text;
}

// One accepted connection, read through a small buffer so that header lines do
// not cost a system call per byte. Each request's header must arrive whole by
// its deadline, and its body at the floor's pace once the grace is over.
class Connection final : public httplib::Stream {
public:
    Connection(int fd, SSL* ssl, std::chrono::milliseconds readTimeout, std::chrono::milliseconds writeTimeout,
               const ConnectionLimits& limits)
        : fd_(fd), ssl_(ssl), readTimeout_(readTimeout), writeTimeout_(writeTimeout), limits_(limits) {}

    // A request begins: its header is awaited.
    void beginRequest() {
        inHeader_ = true;
        headerEnd_ = Clock::now() + limits_.wholeHeader;
        matched_ = 0;
        clientFellBehind = false;
        wrote_ = false;
    }
    bool wrote() const { return wrote_; }

    bool is_readable() const override { return buffered() || waitFor(fd_, POLLIN, readWait()); }
    bool is_writable() const override { return waitFor(fd_, POLLOUT, writeTimeout_); }

    ssize_t read(char* data, std::size_t size) override {
        if (start_ == end_) {
            if (size >= sizeof buffer_) {
                const ssize_t got = receive(data, size);
                if (got > 0) delivered(data, static_cast<std::size_t>(got));
                return got;
            }
            const ssize_t got = receive(buffer_, sizeof buffer_);
            if (got <= 0) return got;
            start_ = 0;
            end_ = static_cast<std::size_t>(got);
        }
        const std::size_t given = std::min(size, end_ - start_);
        std::memcpy(data, buffer_ + start_, given);
        start_ += given;
        delivered(data, given);
        return static_cast<ssize_t>(given);
    }

    ssize_t write(const char* data, std::size_t size) override {
        wrote_ = true;
        if (ssl_) {
            // The socket's send time-out bounds a blocked write.
            const int written = SSL_write(ssl_, data, static_cast<int>(std::min<std::size_t>(size, 1 << 30)));
            return written > 0 ? written : -1;
        }
        if (!is_writable()) return -1;
        for (;;) {
            const ssize_t sent = ::send(fd_, data, size, MSG_NOSIGNAL);
            if (sent >= 0 || errno != EINTR) return sent;
        }
    }

    void get_remote_ip_and_port(std::string& ip, int& port) const override { address(fd_, true, ip, port); }
    void get_local_ip_and_port(std::string& ip, int& port) const override { address(fd_, false, ip, port); }
    socket_t socket() const override { return fd_; }

    // Whether a next request begins within the wait; false as soon as the server stops.
    bool nextRequest(std::chrono::seconds wait, const std::atomic<socket_t>& listening) const {
        const auto end = Clock::now() + wait;
        while (listening != INVALID_SOCKET) {
            if (buffered()) return true;
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now());
            if (left.count() <= 0) return false;
            if (waitFor(fd_, POLLIN, std::min(left, std::chrono::milliseconds(100)))) return true;
        }
        return false;
    }

private:
    bool buffered() const { return start_ < end_ || (ssl_ && SSL_pending(ssl_) > 0); }

    // How long a read may wait: the read time-out, cut by the header's deadline
    // or by the time at which the body would fall under its floor.
    std::chrono::milliseconds readWait() const {
        const auto now = Clock::now();
        const auto limit = inHeader_ ? headerEnd_
                                     : bodyStart_ + limits_.bodyGrace +
                                           std::chrono::milliseconds(bodyBytes_ * 1000 / std::max<std::size_t>(limits_.bodyFloor, 1));
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(limit - now);
        return std::max(std::chrono::milliseconds(0), std::min(left, readTimeout_));
    }

    // Waits for bytes; false when none came in time, the client marked too slow when a deadline passed.
    bool awaitBytes() const {
        const auto wait = readWait();
        if (waitFor(fd_, POLLIN, wait)) return true;
        if (wait < readTimeout_) clientFellBehind = true;
        return false;
    }

    // Follows what httplib reads: the header ends at its empty line, the body's bytes are counted.
    void delivered(const char* data, std::size_t size) {
        std::size_t i = 0;
        for (; inHeader_ && i < size; ++i) {
            static constexpr char end[] = "\r\n\r\n";
            matched_ = data[i] == end[matched_] ? matched_ + 1 : (data[i] == '\r' ? 1 : 0);
            if (matched_ == 4) {
                inHeader_ = false;
                bodyStart_ = Clock::now();
                bodyBytes_ = 0;
            }
        }
        if (!inHeader_) bodyBytes_ += size - i;
    }

    ssize_t receive(char* data, std::size_t size) {
        if (ssl_) {
            if (SSL_pending(ssl_) == 0 && !awaitBytes()) return -1;
            const int got = SSL_read(ssl_, data, static_cast<int>(std::min<std::size_t>(size, 1 << 30)));
            if (got > 0) return got;
            return SSL_get_error(ssl_, got) == SSL_ERROR_ZERO_RETURN ? 0 : -1;
        }
        if (!awaitBytes()) return -1;
        for (;;) {
            const ssize_t got = ::recv(fd_, data, size, 0);
            if (got >= 0 || errno != EINTR) return got;
        }
    }

    int fd_;
    SSL* ssl_;
    std::chrono::milliseconds readTimeout_, writeTimeout_;
    const ConnectionLimits& limits_;
    char buffer_[4096];
    std::size_t start_ = 0, end_ = 0;
    bool inHeader_ = true, wrote_ = false;
    std::size_t matched_ = 0;  // of the header's closing "\r\n\r\n"
    Clock::time_point headerEnd_{}, bodyStart_{};
    std::uint64_t bodyBytes_ = 0;
};

// A thread for each connection, so that none waits for another to end; the
// connection limits bound their number. Shutting down waits for them all.
class ThreadPerConnection final : public httplib::TaskQueue {
public:
    void enqueue(std::function<void()> work) override {
        {
            std::lock_guard lock(state_->mutex);
            ++state_->running;
        }
        auto done = [state = state_] {
            std::lock_guard lock(state->mutex);
            if (--state->running == 0) state->ended.notify_all();
        };
        try {
            std::thread([work = std::move(work), done]() mutable {
                work();
                done();
            }).detach();
        } catch (const std::system_error&) {
            // No thread to be had: served here, holding back the next accept rather than losing it.
            work();
            done();
        }
    }
    void shutdown() override {
        std::unique_lock lock(state_->mutex);
        state_->ended.wait(lock, [&] { return state_->running == 0; });
    }

private:
    struct State {
        std::mutex mutex;
        std::condition_variable ended;
        std::size_t running = 0;
    };
    std::shared_ptr<State> state_ = std::make_shared<State>();
};

// An answer written straight to the socket, outside any request httplib read.
void answerRaw(int fd, SSL* ssl, int status, const char* reason, const std::string& error, int retryAfter) {
    const std::string body = "{\"error\":\"" + error + "\"}";
    std::string answer = "HTTP/1.1 " + std::to_string(status) + " " + reason +
                         "\r\nContent-Type: application/json; charset=utf-8\r\nConnection: close\r\nContent-Length: " +
                         std::to_string(body.size()) + "\r\n";
    if (retryAfter > 0) answer += "Retry-After: " + std::to_string(retryAfter) + "\r\n";
    answer += "\r\n" + body;
    if (ssl) SSL_write(ssl, answer.data(), static_cast<int>(answer.size()));
    else ::send(fd, answer.data(), answer.size(), MSG_NOSIGNAL);
}

void setTimeout(int fd, int option, std::chrono::milliseconds timeout) {
    timeval value{static_cast<time_t>(timeout.count() / 1000), static_cast<suseconds_t>(timeout.count() % 1000 * 1000)};
    ::setsockopt(fd, SOL_SOCKET, option, &value, sizeof value);
}

// Our side shut, what the client still sends read and dropped, then closed.
void lingeringClose(int fd, SSL* ssl, std::uint64_t longestDrain, std::chrono::seconds longest = longestLinger) {
    if (ssl) {
        SSL_shutdown(ssl);
        SSL_free(ssl);
    }
    ::shutdown(fd, SHUT_WR);
    const auto end = Clock::now() + longest;
    std::uint64_t drained = 0;
    char dropped[64 * 1024];
    while (drained < longestDrain) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now());
        if (left.count() <= 0 || !waitFor(fd, POLLIN, std::min<std::chrono::milliseconds>(left, drainStall))) break;
        const ssize_t got = ::recv(fd, dropped, sizeof dropped, 0);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) break;
        drained += static_cast<std::uint64_t>(got);
    }
    ::close(fd);
}

// Refused connections are drained briefly: they count against no limit, so a flood of them
// trickling must not hold a thread each for long.
constexpr std::uint64_t refusedDrain = 64 * 1024;
constexpr auto refusedLinger = std::chrono::seconds(2);

}  // namespace

bool clientTooSlow() { return clientFellBehind; }

AnsweringHttpServer::AnsweringHttpServer(std::shared_ptr<TlsContext> tls, std::uint64_t longestDrain, ConnectionLimits limits)
    : tls_(std::move(tls)), longestDrain_(longestDrain), limits_(limits) {
    new_task_queue = [] { return new ThreadPerConnection; };
    set_post_routing_handler([](const httplib::Request&, httplib::Response& response) {
        if (response.get_header_value("Connection") == "close") answerEndsConnection = true;
    });
}

void AnsweringHttpServer::widenBacklog() {
    if (svr_sock_ != INVALID_SOCKET) ::listen(svr_sock_, SOMAXCONN);
}

bool AnsweringHttpServer::process_and_close_socket(socket_t sock) {
    std::string ip;
    int port = 0;
    address(sock, true, ip, port);
    bool refused = false;
    {
        std::lock_guard lock(mutex_);
        refused = open_ >= limits_.total || byAddress_[ip] >= limits_.perAddress;
        if (!refused) ++open_, ++byAddress_[ip];
    }
    if (refused) {
        // Answered at once, before any TLS: too many connections are open already.
        answerRaw(sock, nullptr, 503, "Service Unavailable",
                  "Trop de connexions ouvertes vers le serveur d’analyse : réessaie dans quelques secondes.", 10);
        lingeringClose(sock, nullptr, refusedDrain, refusedLinger);
        return false;
    }
    const bool served = serveConnection(sock);
    std::lock_guard lock(mutex_);
    --open_;
    if (--byAddress_[ip] == 0) byAddress_.erase(ip);
    return served;
}

bool AnsweringHttpServer::serveConnection(socket_t sock) {
    const std::chrono::milliseconds readTimeout(read_timeout_sec_ * 1000 + read_timeout_usec_ / 1000);
    const std::chrono::milliseconds writeTimeout(write_timeout_sec_ * 1000 + write_timeout_usec_ / 1000);
    // A blocked TLS read or write, or the handshake, cannot outlast these.
    setTimeout(sock, SO_RCVTIMEO, readTimeout);
    setTimeout(sock, SO_SNDTIMEO, writeTimeout);
    SSL* ssl = nullptr;
    if (tls_) {
        ssl = SSL_new(tls_->get());
        if (!ssl || SSL_set_fd(ssl, sock) != 1 || SSL_accept(ssl) != 1) {
            if (ssl) SSL_free(ssl);
            ::close(sock);
            return false;
        }
    }
    bool served = false;
    {
        Connection connection(sock, ssl, readTimeout, writeTimeout, limits_);
        for (std::size_t left = keep_alive_max_count_; left > 0; --left) {
            if (!connection.nextRequest(std::chrono::seconds(keep_alive_timeout_sec_), svr_sock_)) break;
            answerEndsConnection = false;
            connection.beginRequest();
            bool closedByClient = false;
            served = process_request(connection, left == 1, closedByClient, nullptr);
            // A header cut short by its deadline got no answer from httplib.
            if (clientTooSlow() && !connection.wrote())
                answerRaw(sock, ssl, 408, "Request Timeout", "La requête arrive trop lentement : le serveur d’analyse l’a interrompue.", 0);
            if (!served || closedByClient || answerEndsConnection || clientTooSlow()) break;
        }
    }
    lingeringClose(sock, ssl, longestDrain_);
    return served;
}

}  // namespace recorder
