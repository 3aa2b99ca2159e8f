/*
 * Creates, stores and compares access tokens with libsodium. Each public function starts the
 * library itself, so callers need no set-up call.
 */
#include <sodium.h>

#include <array>

#include "analysis_server/access_token.h"
#include "model/atomic_file.h"
#include "model/errors.h"

namespace recorder {
namespace {

void startSodium() {
    // Returns 1 when already started, so only a negative result is a failure.
    if (sodium_init() < 0) throw PlatformError("libsodium ne peut pas démarrer.");
}

std::string trimmed(const std::string& text) {
    const auto first = text.find_first_not_of(" \t\r\n");
    if (first == std::string::npos) return "";
    return text.substr(first, text.find_last_not_of(" \t\r\n") - first + 1);
}

}  // namespace

std::string ensureAccessToken(const std::filesystem::path& file) {
    startSodium();
    std::error_code missing;
    if (std::filesystem::exists(file, missing)) {
        // A file that is empty or holds only blanks counts as having no token, and is replaced
        // below.
        if (auto token = trimmed(readFile(file)); !token.empty()) return token;
    }
    auto token = newRandomToken();
    writeAtomically(file, token + "\n", 0600);
    return token;
}

std::string newRandomToken() {
    startSodium();
    std::array<unsigned char, 32> random;
    randombytes_buf(random.data(), random.size());
    // The length includes the final zero byte: 32 bytes give 43 characters plus that one, 44 in
    // all, and the resize below drops it.
    std::string token(sodium_base64_ENCODED_LEN(random.size(), sodium_base64_VARIANT_URLSAFE_NO_PADDING), '\0');
    sodium_bin2base64(token.data(), token.size(), random.data(), random.size(), sodium_base64_VARIANT_URLSAFE_NO_PADDING);
    sodium_memzero(random.data(), random.size());
    token.resize(token.find('\0'));
    return token;
}

bool sameToken(std::string_view given, std::string_view expected) {
    startSodium();
    // Hashing first makes the comparison take the same time for any length.
    std::array<unsigned char, crypto_generichash_BYTES> a, b;
    crypto_generichash(a.data(), a.size(), reinterpret_cast<const unsigned char*>(given.data()), given.size(), nullptr, 0);
    crypto_generichash(b.data(), b.size(), reinterpret_cast<const unsigned char*>(expected.data()), expected.size(), nullptr, 0);
    // An empty expected token matches nothing, not even an empty one given.
    return !expected.empty() && sodium_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace recorder
