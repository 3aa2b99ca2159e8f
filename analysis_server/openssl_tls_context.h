#pragma once

#include <filesystem>
#include <memory>
#include <string>

struct ssl_ctx_st;

namespace recorder {

// The server side of TLS with OpenSSL: a certificate chain and its private key
// (PEM files), TLS 1.2 or later only.
class TlsContext {
public:
    // Throws RecorderError naming the file and OpenSSL's reason.
    static std::shared_ptr<TlsContext> load(const std::filesystem::path& certificate, const std::filesystem::path& privateKey);
    ~TlsContext();
    TlsContext(const TlsContext&) = delete;
    TlsContext& operator=(const TlsContext&) = delete;

    ssl_ctx_st* get() const { return context_; }

private:
    explicit TlsContext(ssl_ctx_st* context) : context_(context) {}
    ssl_ctx_st* context_;
};

}  // namespace recorder
