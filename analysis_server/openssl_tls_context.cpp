/*
 * Builds the OpenSSL server context from a certificate chain and its key, and turns each failure
 * into a RecorderError carrying OpenSSL's reason. The certificate must be loaded first, because
 * reading the key also compares it with that certificate.
 */
#include "analysis_server/openssl_tls_context.h"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include "model/errors.h"

namespace recorder {
namespace {

// OpenSSL's own reason for the last failure, or nothing.
std::string lastReason() {
    std::string reason;
    // Empties the thread's error queue and keeps the newest entry.
    while (const unsigned long code = ERR_get_error()) {
        char text[256];
        ERR_error_string_n(code, text, sizeof text);
        reason = text;
    }
    return reason.empty() ? "" : " · " + reason;
}

}  // namespace

std::shared_ptr<TlsContext> TlsContext::load(const std::filesystem::path& certificate, const std::filesystem::path& privateKey) {
    // Errors left by earlier calls on this thread would otherwise show up in lastReason().
    ERR_clear_error();
    SSL_CTX* context = SSL_CTX_new(TLS_server_method());
    if (!context) throw RecorderError("OpenSSL ne peut pas préparer TLS" + lastReason());
    // Owned from here on, so the throws below free the context.
    std::shared_ptr<TlsContext> tls(new TlsContext(context));
    // Older versions have known weaknesses; every client we serve speaks 1.2 or 1.3.
    SSL_CTX_set_min_proto_version(context, TLS1_2_VERSION);
    SSL_CTX_set_options(context, SSL_OP_NO_COMPRESSION | SSL_OP_NO_RENEGOTIATION | SSL_OP_CIPHER_SERVER_PREFERENCE);
    if (SSL_CTX_use_certificate_chain_file(context, certificate.c_str()) != 1)
        throw RecorderError("Certificat illisible : " + certificate.string() + lastReason());
    const bool keyRead = SSL_CTX_use_PrivateKey_file(context, privateKey.c_str(), SSL_FILETYPE_PEM) == 1;
    // A readable key of another certificate also fails the load; peeking tells the cases apart and
    // leaves the reason queued for the message.
    const bool mismatch = !keyRead && ERR_GET_REASON(ERR_peek_last_error()) == X509_R_KEY_VALUES_MISMATCH;
    if (!keyRead && !mismatch) throw RecorderError("Clé privée illisible : " + privateKey.string() + lastReason());
    if (mismatch || SSL_CTX_check_private_key(context) != 1)
        throw RecorderError("La clé privée " + privateKey.string() + " ne va pas avec le certificat " + certificate.string() +
                            lastReason());
    return tls;
}

TlsContext::~TlsContext() { SSL_CTX_free(context_); }

}  // namespace recorder
