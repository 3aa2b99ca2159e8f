#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "update/version.h"

namespace recorder {

// The newest release, as the update feed announces it:
//   {"version": "1.2.0", "archive": "https://…/recorder-vantilmore-1.2.0.tar.gz",
//    "size": 48213077, "signature": "<base64 Ed25519 signature of the archive>"}
struct UpdateFeed {
    Version version;
    std::string archive;
    std::uint64_t size = 0;
    std::string signature;  // base64, checked against the bundle's key once downloaded
};

// Largest archive the updater accepts to download.
inline constexpr std::uint64_t maxArchiveSize = 1ull << 30;

// Reads a feed strictly: every key present with its type, an https archive
// address, a size within bounds. Throws RecorderError otherwise.
UpdateFeed parseUpdateFeed(std::string_view text);

}  // namespace recorder
