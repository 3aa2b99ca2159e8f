/*
 * Issues random seller tokens and later finds who holds one by hashing what was presented and
 * comparing digests. Both directions go through the same unkeyed hash, so a roster entry matches
 * only if its digest was made the way sellerTokenHash makes it. Changing the hash or its length
 * invalidates the digests already stored.
 */
#include <sodium.h>

#include <array>

#include "analysis_server/seller_tokens.h"

#include "analysis_server/access_token.h"
#include "model/errors.h"

namespace recorder {
namespace {

using Hash = std::array<unsigned char, crypto_generichash_BYTES>;

Hash hashOf(std::string_view token) {
    // A repeated call returns 1, which is not a failure, so every hash can make sure the library
    // is ready.
    if (sodium_init() < 0) throw PlatformError("libsodium ne peut pas démarrer.");
    Hash hash;
    crypto_generichash(hash.data(), hash.size(), reinterpret_cast<const unsigned char*>(token.data()), token.size(), nullptr, 0);
    return hash;
}

}  // namespace

IssuedToken issueSellerToken() {
    auto token = newRandomToken();
    return {token, sellerTokenHash(token)};
}

std::string sellerTokenHash(std::string_view token) {
    const Hash hash = hashOf(token);
    // sodium_bin2hex also writes a terminating zero: a 32-byte digest needs 65 characters, and
    // pop_back leaves 64.
    std::string hex(2 * hash.size() + 1, '\0');
    sodium_bin2hex(hex.data(), hex.size(), hash.data(), hash.size());
    hex.pop_back();
    return hex;
}

std::optional<std::string> sellerHolding(const SellerRoster& roster, std::string_view token) {
    if (token.empty()) return std::nullopt;
    const Hash given = hashOf(token);
    std::optional<std::string> holder;
    for (const auto& seller : roster.sellers) {
        Hash kept{};
        // An entry of the wrong length or with a non-hex character is skipped, so one bad entry
        // does not block the others.
        if (seller.tokenHash.size() != 2 * kept.size() ||
            sodium_hex2bin(kept.data(), kept.size(), seller.tokenHash.data(), seller.tokenHash.size(), nullptr, nullptr, nullptr) != 0)
            continue;
        // No early exit: the time taken does not tell which entry matched.
        if (sodium_memcmp(given.data(), kept.data(), kept.size()) == 0 && !holder) holder = seller.name;
    }
    return holder;
}

}  // namespace recorder
