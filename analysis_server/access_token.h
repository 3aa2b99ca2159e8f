#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace recorder {

// The token the application sends as "Bearer …", kept in a file it reads: the
// file's token when it holds one, otherwise a new random 256-bit token in
// base64url written there atomically with permissions 0600. Throws PlatformError.
std::string ensureAccessToken(const std::filesystem::path& file);

// A new random 256-bit token in base64url. Throws PlatformError when libsodium cannot start.
std::string newRandomToken();

// Compares in constant time, whatever the lengths.
bool sameToken(std::string_view given, std::string_view expected);

}  // namespace recorder
