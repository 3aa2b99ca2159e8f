#pragma once

#include <cstddef>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "model/records.h"

namespace recorder {

// The messages of one chat request; the engine adapter adds the model.
struct CoachingRequest {
    std::string system;
    std::string user;
    // The chat/completions body without "model": messages and the strict json_schema answer form.
    nlohmann::json body() const;
    std::size_t estimatedTokens() const;
};

// A rough count of an engine's tokens for French text: about three bytes each.
std::size_t estimatedTokens(std::string_view text);

// The JSON schema of Insights, strict: every key required, no other key.
nlohmann::json insightsSchema();

// The transcript's segments cut into parts whose request fits a context of
// contextTokens with room left for the answer; one part when it all fits.
std::vector<std::vector<Transcript::Segment>> coachingParts(const Transcript& transcript, std::size_t contextTokens);

// The request coaching one part (part counts from 1) of parts.
CoachingRequest partRequest(const std::vector<Transcript::Segment>& segments, std::size_t part, std::size_t parts);
// The final request merging the insights of every part into one.
CoachingRequest mergeRequest(const std::vector<Insights>& parts);

// The engine's answer read with the records' strict reader (throws DecodingError),
// its proofs kept only where they name a segment of the transcript.
Insights readInsights(std::string_view content, const Transcript& transcript);

}  // namespace recorder
