#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace recorder {

// A seller allowed to use the server: a name, when it was added, and the hash
// of the token given to them then (the token itself is never kept).
struct Seller {
    std::string name;
    std::int64_t addedAt = 0;  // seconds since 1970-01-01 UTC
    std::string tokenHash;     // lower-case hex
    bool operator==(const Seller&) const = default;
};

struct SellerRoster {
    std::vector<Seller> sellers;
    bool operator==(const SellerRoster&) const = default;
};

// The name trimmed; throws RecorderError for an empty name, control characters or over 100 bytes.
std::string sellerName(std::string_view name);

// Throws RecorderError when a seller of that name is already there.
void addSeller(SellerRoster& roster, Seller seller);
// False when no seller has that name.
bool removeSeller(SellerRoster& roster, std::string_view name);

// {"vendeurs":[{"nom":…,"ajoute":…,"empreinte":…}]}, compact.
std::string encodeRoster(const SellerRoster& roster);
// Strict: throws DecodingError for anything else, a name that sellerName refuses, or a name twice.
SellerRoster decodeRoster(std::string_view text);

// "12/03/2025 14:05" in UTC, for the list printed to IT.
std::string addedDate(std::int64_t addedAt);

}  // namespace recorder
