/*
 * Reads the bodies that speech and chat engines send back and turns them into timed segments, a
 * message text or an error text. A body without the expected shape ends in EngineFailure.
 * engineErrorMessage differs: it looks at a body that may itself report a failure, so it gives
 * nothing instead of throwing.
 */
#include "analysis_server/engine_answers.h"

#include <nlohmann/json.hpp>

#include "analysis_server/answer_error.h"

namespace recorder {
namespace {

using nlohmann::json;

constexpr double noSpeechAbove = 0.6;
constexpr double poorDecodingBelow = -1.0;
// Older LocalAI releases gave times as integer nanoseconds.
constexpr double nanosecondsAbove = 1e7;

json parsed(std::string_view body) {
    // With exceptions off, nlohmann marks bad JSON as discarded; thrown as EngineFailure, it lets
    // onEngines try another engine.
    json value = json::parse(body, nullptr, false);
    if (value.is_discarded()) throw EngineFailure("sa réponse n’est pas du JSON.");
    return value;
}

// A null or a quoted number counts as absent: fatal for a segment's start or end, accepted for its
// two probabilities.
std::optional<double> number(const json& object, const char* key) {
    auto it = object.find(key);
    if (it == object.end() || !it->is_number()) return std::nullopt;
    return it->get<double>();
}

}  // namespace

std::vector<HeardSegment> readTranscription(std::string_view body) {
    const json answer = parsed(body);
    if (!answer.is_object()) throw EngineFailure("sa réponse n’est pas une transcription.");
    auto segments = answer.find("segments");
    if (segments == answer.end()) {
        // A chunk without words may come back as text alone.
        auto text = answer.find("text");
        // Empty text passes this test too. Words without segments are refused below, since they
        // have no times.
        if (text != answer.end() && text->is_string() && text->get<std::string>().find_first_not_of(" \n\t") == std::string::npos)
            return {};
        throw EngineFailure("sa réponse ne donne pas de segments datés (response_format verbose_json attendu).");
    }
    if (!segments->is_array()) throw EngineFailure("sa réponse n’est pas une transcription.");
    bool nanoseconds = false;
    // The unit is settled for the whole answer before a time is converted, because a very early
    // end can lie under the limit: with ends 5000000 and 2500000000, the second shows nanoseconds
    // and the first becomes 0.005 s.
    for (const auto& s : *segments)
        if (s.is_object() && s.contains("end") && s["end"].is_number_integer() && s["end"].get<double>() > nanosecondsAbove)
            nanoseconds = true;
    std::vector<HeardSegment> heard;
    for (const auto& s : *segments) {
        if (!s.is_object()) throw EngineFailure("sa réponse contient un segment illisible.");
        auto start = number(s, "start");
        auto end = number(s, "end");
        auto text = s.find("text");
        if (!start || !end || text == s.end() || !text->is_string())
            throw EngineFailure("sa réponse contient un segment sans début, fin ou texte.");
        const double scale = nanoseconds ? 1e-9 : 1.0;
        heard.push_back({*start * scale, *end * scale, text->get<std::string>(), number(s, "no_speech_prob"),
                         number(s, "avg_logprob")});
    }
    return heard;
}

// Both figures must be present and strictly past their limits: 0.8 with -1.2 is silence, 0.8 with
// -0.4 is not, nor is a segment without avg_logprob.
bool heardNoSpeech(const HeardSegment& segment) {
    return segment.noSpeechProb && segment.avgLogprob && *segment.noSpeechProb > noSpeechAbove &&
           *segment.avgLogprob < poorDecodingBelow;
}

std::optional<std::string> engineErrorMessage(std::string_view body) {
    json value = json::parse(body, nullptr, false);
    if (value.is_discarded() || !value.is_object()) return std::nullopt;
    auto error = value.find("error");
    if (error == value.end()) return std::nullopt;
    if (error->is_string()) return error->get<std::string>();
    if (error->is_object()) {
        auto message = error->find("message");
        if (message != error->end() && message->is_string()) return message->get<std::string>();
    }
    return std::nullopt;
}

std::string chatContent(std::string_view body) {
    const json answer = parsed(body);
    const json* content = nullptr;
    // Operator [] on a const json must not be given a missing key, so each level is checked before
    // it is entered.
    if (answer.is_object() && answer.contains("choices") && answer["choices"].is_array() && !answer["choices"].empty()) {
        const json& first = answer["choices"][0];
        if (first.is_object() && first.contains("message") && first["message"].is_object() &&
            first["message"].contains("content"))
            content = &first["message"]["content"];
    }
    if (!content || !content->is_string()) throw EngineFailure("sa réponse ne contient pas de message.");
    return content->get<std::string>();
}

}  // namespace recorder
