// An upload as the server reads it: its query ("closer=…&client=…&format=…") on the
// first line, then the body (length of the closer's WAV, the closer's WAV, the
// client's WAV), heard whole by an engine that answers at once.
#include <map>
#include <optional>
#include <string>

#include "analysis_server/analysis.h"
#include "analysis_server/answer_error.h"
#include "analysis_server/upload_layout.h"
#include "fuzz/fuzz_input.h"

using namespace recorder;

namespace {

// A segment for every three seconds of each chunk.
class InstantEngine final : public TranscriptionEngine {
public:
    std::string transcribe(const std::string& wav, double seconds) override {
        if (wav.size() < 44) fuzzing::broken("a chunk without its WAV header");
        std::string body = R"({"segments":[)";
        for (double t = 0; t < seconds; t += 3.0)
            body += (t > 0 ? "," : "") + std::string(R"({"start":)") + std::to_string(t) + R"(,"end":)" +
                    std::to_string(t + 2.5) + R"(,"text":"Oui."})";
        return body + "]}";
    }
    bool answers() override { return true; }
};

std::optional<std::string> param(std::string_view query, std::string_view name) {
    std::size_t at = 0;
    while (at <= query.size()) {
        const std::size_t end = std::min(query.find('&', at), query.size());
        const std::string_view pair = query.substr(at, end - at);
        const std::size_t equals = pair.find('=');
        if (pair.substr(0, equals) == name) return std::string(equals == std::string_view::npos ? "" : pair.substr(equals + 1));
        at = end + 1;
    }
    return std::nullopt;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input = fuzzing::text(data, size);
    const std::size_t newline = input.find('\n');
    if (newline == std::string_view::npos) return 0;
    const std::string_view query = input.substr(0, newline);
    const std::span<const unsigned char> body(data + newline + 1, size - newline - 1);
    InstantEngine engine;
    Analysis analysis(&engine, nullptr, 8192);
    try {
        const auto offsets = transcriptionOffsets(param(query, "closer"), param(query, "client"), param(query, "format"));
        const auto heard = analysis.transcribe(body, offsets);
        for (const auto& segment : heard.transcript.segments)
            if (segment.endMs < segment.startMs) fuzzing::broken("a segment that ends before it starts");
    } catch (const AnswerError&) {
    }
    return 0;
}
