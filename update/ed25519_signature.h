#pragma once

#include <string_view>

namespace recorder {

// Whether signature (base64, 64 bytes) is the Ed25519 signature of content by
// the holder of publicKey (base64, 32 bytes). Malformed texts never match.
bool signedBy(std::string_view content, std::string_view signature, std::string_view publicKey);

// Whether text is a base64 Ed25519 public key.
bool isPublicKey(std::string_view text);

}  // namespace recorder
