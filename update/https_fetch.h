#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

namespace recorder {

// How the updater reaches its server. Only https is spoken, certificates are
// verified, and a redirect is followed only to another https address.
struct HttpsOptions {
    // Certificate authorities to trust instead of the system's (a private update server).
    std::optional<std::filesystem::path> certificateAuthorities;
    std::chrono::seconds connectTimeout{30};
    // A transfer that brings nothing for this long is given up.
    std::chrono::seconds stallTimeout{60};
};

// The body of a GET, at most maxBytes long. Blocks; run it off the main loop.
// Throws PlatformError with curl's description, RecorderError for an HTTP error status.
std::string fetchHttps(const std::string& url, std::size_t maxBytes, const HttpsOptions& options);

// Downloads exactly size bytes into a new file at path. progress is told the
// bytes received so far, from the downloading thread, and cancels by answering
// false. Blocks; throws as fetchHttps, and RecorderError when the transfer is
// cancelled or the length is not the one announced.
void downloadHttps(const std::string& url, const std::filesystem::path& path, std::uint64_t size,
                   const HttpsOptions& options, const std::function<bool(std::uint64_t)>& progress);

}  // namespace recorder
