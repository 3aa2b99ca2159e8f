#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <span>
#include <string>

#include "analysis_server/engines.h"
#include "model/records.h"

namespace recorder {

struct CoachingRequest;

// The server's work, apart from HTTP: an upload body becomes a Transcript, a
// Transcript becomes Insights. An engine left null is not configured.
class Analysis {
public:
    Analysis(TranscriptionEngine* transcription, ChatEngine* chat, std::size_t contextTokens)
        : transcription_(transcription), chat_(chat), contextTokens_(contextTokens) {}

    // Throws AnswerError.
    Transcript transcribe(std::span<const unsigned char> body, const std::map<Side, std::int64_t>& offsets);
    Insights coach(const Transcript& transcript);
    // "transcription" and "coaching": whether each engine answers now.
    std::map<std::string, bool> health();

private:
    Insights askInsights(const CoachingRequest& request, const Transcript& transcript);

    TranscriptionEngine* transcription_;
    ChatEngine* chat_;
    std::size_t contextTokens_;
};

}  // namespace recorder
