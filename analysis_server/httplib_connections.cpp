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
#include <cstring>

namespace recorder {
namespace {

using Clock = std::chrono::steady_clock;

// Set by the answer being written on this thread; read by its connection's loop.
thread_local bool answerEndsConnection = false;

// A client that goes quiet this long while we drain has stopped sending.
constexpr auto drainStall = std::chrono::seconds(2);
// However much it still sends, a refused client holds its connection no longer.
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
// not cost a system call per byte.
class Connection final : public httplib::Stream {
public:
    Connection(int fd, SSL* ssl, std::chrono::milliseconds readTimeout, std::chrono::milliseconds writeTimeout)
        : fd_(fd), ssl_(ssl), readTimeout_(readTimeout), writeTimeout_(writeTimeout) {}

    bool is_readable() const override { return buffered() || waitFor(fd_, POLLIN, readTimeout_); }
    bool is_writable() const override { return waitFor(fd_, POLLOUT, writeTimeout_); }

    ssize_t read(char* data, std::size_t size) override {
        if (start_ == end_) {
            if (size >= sizeof buffer_) return receive(data, size);
            const ssize_t got = receive(buffer_, sizeof buffer_);
            if (got <= 0) return got;
            start_ = 0;
            end_ = static_cast<std::size_t>(got);
        }
        const std::size_t given = std::min(size, end_ - start_);
        std::memcpy(data, buffer_ + start_, given);
        start_ += given;
        return static_cast<ssize_t>(given);
    }

    ssize_t write(const char* data, std::size_t size) override {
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

    ssize_t receive(char* data, std::size_t size) {
        if (ssl_) {
            if (SSL_pending(ssl_) == 0 && !waitFor(fd_, POLLIN, readTimeout_)) return -1;
            const int got = SSL_read(ssl_, data, static_cast<int>(std::min<std::size_t>(size, 1 << 30)));
            if (got > 0) return got;
            return SSL_get_error(ssl_, got) == SSL_ERROR_ZERO_RETURN ? 0 : -1;
        }
        if (!waitFor(fd_, POLLIN, readTimeout_)) return -1;
        for (;;) {
            const ssize_t got = ::recv(fd_, data, size, 0);
            if (got >= 0 || errno != EINTR) return got;
        }
    }

    int fd_;
    SSL* ssl_;
    std::chrono::milliseconds readTimeout_, writeTimeout_;
    char buffer_[4096];
    std::size_t start_ = 0, end_ = 0;
};

void setTimeout(int fd, int option, std::chrono::milliseconds timeout) {
    timeval value{static_cast<time_t>(timeout.count() / 1000), static_cast<suseconds_t>(timeout.count() % 1000 * 1000)};
    ::setsockopt(fd, SOL_SOCKET, option, &value, sizeof value);
}

// Our side shut, what the client still sends read and dropped, then closed.
void lingeringClose(int fd, SSL* ssl, std::uint64_t longestDrain) {
    if (ssl) {
        SSL_shutdown(ssl);
        SSL_free(ssl);
    }
    ::shutdown(fd, SHUT_WR);
    const auto end = Clock::now() + longestLinger;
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

}  // namespace

AnsweringHttpServer::AnsweringHttpServer(std::shared_ptr<TlsContext> tls, std::uint64_t longestDrain)
    : tls_(std::move(tls)), longestDrain_(longestDrain) {
    set_post_routing_handler([](const httplib::Request&, httplib::Response& response) {
        if (response.get_header_value("Connection") == "close") answerEndsConnection = true;
    });
}

void AnsweringHttpServer::widenBacklog() {
    if (svr_sock_ != INVALID_SOCKET) ::listen(svr_sock_, SOMAXCONN);
}

bool AnsweringHttpServer::process_and_close_socket(socket_t sock) {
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
        Connection connection(sock, ssl, readTimeout, writeTimeout);
        for (std::size_t left = keep_alive_max_count_; left > 0; --left) {
            if (!connection.nextRequest(std::chrono::seconds(keep_alive_timeout_sec_), svr_sock_)) break;
            answerEndsConnection = false;
            bool closedByClient = false;
            served = process_request(connection, left == 1, closedByClient, nullptr);
            if (!served || closedByClient || answerEndsConnection) break;
        }
    }
    lingeringClose(sock, ssl, longestDrain_);
    return served;
}

}  // namespace recorder
