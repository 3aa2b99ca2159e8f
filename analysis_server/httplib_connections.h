#pragma once

#include <httplib.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "analysis_server/connection_limits.h"
#include "analysis_server/openssl_tls_context.h"

namespace recorder {

// Whether the client of this thread's request missed its header's deadline or its body's floor.
bool clientTooSlow();

// cpp-httplib's server with connections of our own, over TCP or over TLS when
// given a context. An answer that says "Connection: close" ends its connection
// the lingering way: our side is shut, then what the client still sends is read
// and dropped for a while (up to `longestDrain` bytes), so that the client's
// kernel is not told to reset and does not throw our answer away while the
// client is still sending a body we refused.
class AnsweringHttpServer : public httplib::Server {
public:
    AnsweringHttpServer(std::shared_ptr<TlsContext> tls, std::uint64_t longestDrain, ConnectionLimits limits = {});
    // After binding: a team's sellers who connect at the same moment all wait to be
    // accepted (httplib listens with a backlog of 5; the rest were silently dropped).
    void widenBacklog();

private:
    bool process_and_close_socket(socket_t sock) override;

    bool serveConnection(socket_t sock);

    std::shared_ptr<TlsContext> tls_;
    std::uint64_t longestDrain_;
    ConnectionLimits limits_;
    std::mutex mutex_;
    std::map<std::string, std::size_t> byAddress_;
    std::size_t open_ = 0;
};

}  // namespace recorder
