#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace recorder {

// What the seller reads when the server's answer is not one the client can read.
inline constexpr const char* unreadableAnswer = "Réponse serveur illisible.";

// One request to the analysis server, as the client builds it.
struct HttpRequest {
    std::string method = "GET";
    std::string url;
    std::vector<std::pair<std::string, std::string>> headers;
    // The body: bodyFile when set (sent from the file, never loaded), else body.
    std::string body;
    std::optional<std::filesystem::path> bodyFile;
};

// What came back. status is absent when the peer answered something that is not HTTP.
struct HttpResponse {
    std::optional<long> status;
    std::string body;
};

// How long a transfer may take. A transcription can keep the server silent for
// minutes while it works, so silence alone only ends a transfer after
// stallTimeout; a peer that is gone is found sooner by TCP keep-alive probes.
struct TransferLimits {
    std::chrono::seconds connectTimeout{60};
    std::chrono::seconds stallTimeout{1800};
    std::chrono::seconds totalTimeout{3600};
    std::chrono::seconds keepAliveIdle{60};
    // Larger answers are refused: no transcript or insights come near this.
    std::size_t maxResponseBytes = 64 * 1024 * 1024;
};

}  // namespace recorder
