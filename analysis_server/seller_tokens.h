#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "analysis_server/seller_roster.h"

namespace recorder {

struct IssuedToken {
    std::string token;  // 256 random bits in base64url, shown once
    std::string hash;   // what the roster keeps
};

IssuedToken issueSellerToken();
// BLAKE2b-256 of the token, in hex: enough for a random 256-bit token, which no dictionary holds.
std::string sellerTokenHash(std::string_view token);
// The seller whose hash the token has; every entry is compared, in constant time.
std::optional<std::string> sellerHolding(const SellerRoster& roster, std::string_view token);

}  // namespace recorder
