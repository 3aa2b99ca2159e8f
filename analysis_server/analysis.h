#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <utility>

#include "analysis_server/echo_removal.h"
#include "analysis_server/engines.h"
#include "analysis_server/wav_track.h"
#include "model/records.h"

namespace recorder {

struct CoachingRequest;

// The longest stretch a live caption is asked for.
inline constexpr double longestLiveSeconds = 30;

// How the closer's track is cleaned of the client's echo before it is heard.
struct EchoRemoval {
    EchoSetting setting = EchoSetting::off;
    EchoCancellerMaker canceller;  // none: the tracks are heard as they are
};

struct Transcription {
    Transcript transcript;
    bool echoRemoved = false;  // the closer's track was heard without the client's echo
};

// The server's work, apart from HTTP: an upload body becomes a Transcript, a
// Transcript becomes Insights. An engine left null is not configured.
class Analysis {
public:
    Analysis(TranscriptionEngine* transcription, ChatEngine* chat, std::size_t contextTokens, EchoRemoval echo = {})
        : transcription_(transcription), chat_(chat), contextTokens_(contextTokens), echo_(std::move(echo)) {}

    // Throws AnswerError. pagesRead is told of the body's bytes done with for now
    // (a body mapped from a file gives their memory back).
    Transcription transcribe(std::span<const unsigned char> body, const std::map<Side, std::int64_t>& offsets,
                             const PagesRead& pagesRead = {});
    // One short stretch of one side (a WAV file), heard at once ahead of the calls waiting: its
    // segments placed on the call's time line at `atMs`. Throws AnswerError.
    std::vector<Transcript::Segment> live(std::span<const unsigned char> wav, Side side, std::int64_t atMs);
    Insights coach(const Transcript& transcript);
    // "transcription" and "coaching": whether each engine answers now.
    std::map<std::string, bool> health();

private:
    Insights askInsights(const CoachingRequest& request, const Transcript& transcript);

    TranscriptionEngine* transcription_;
    ChatEngine* chat_;
    std::size_t contextTokens_;
    EchoRemoval echo_;
};

}  // namespace recorder
