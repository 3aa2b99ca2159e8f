/*
 * Checks detached Ed25519 signatures with libsodium, after decoding key and signature from base64
 * into arrays of their exact sizes.
 */
#include "update/ed25519_signature.h"

#include <sodium.h>

#include <array>
#include <optional>

namespace recorder {
namespace {

template <std::size_t N>
std::optional<std::array<unsigned char, N>> decodeExactly(std::string_view text) {
    std::array<unsigned char, N> bytes{};
    std::size_t length = 0;
    const char* end = nullptr;
    // Given an end pointer, libsodium can succeed while stopping at a foreign character, so the
    // end is compared too; a key decoding to 31 bytes fails on length instead.
    if (sodium_base642bin(bytes.data(), bytes.size(), text.data(), text.size(), nullptr, &length, &end,
                          sodium_base64_VARIANT_ORIGINAL) != 0 ||
        length != N || end != text.data() + text.size())
        return std::nullopt;
    return bytes;
}

}  // namespace

bool signedBy(std::string_view content, std::string_view signature, std::string_view publicKey) {
    // libsodium returns 1 when already initialised, so only a negative result is a failure.
    if (sodium_init() < 0) return false;
    auto key = decodeExactly<crypto_sign_PUBLICKEYBYTES>(publicKey);
    auto sig = decodeExactly<crypto_sign_BYTES>(signature);
    return key && sig &&
           crypto_sign_verify_detached(sig->data(), reinterpret_cast<const unsigned char*>(content.data()),
                                       content.size(), key->data()) == 0;
}

bool isPublicKey(std::string_view text) { return decodeExactly<crypto_sign_PUBLICKEYBYTES>(text).has_value(); }

}  // namespace recorder
