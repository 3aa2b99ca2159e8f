/*
 * Builds the chat requests that turn a transcript into Insights and reads the answers back.
 * coachingParts cuts the transcript by estimated tokens, partRequest writes one request for a
 * part, and mergeRequest joins the partial results of a long call. readInsights then decodes an
 * answer and drops the proofs that name no segment. The ids that line prints in brackets are the
 * thread through it all: the model quotes them as proofs and readInsights checks them.
 */
#include "analysis_server/coaching.h"

#include <algorithm>
#include <cstdio>
#include <set>

#include "model/records_json.h"

namespace recorder {
namespace {

using nlohmann::json;

// The keys listed here must stay the same as those of insightsSchema, and the line layout
// described must stay that of line. Its length is counted in coachingParts, so a longer prompt
// leaves less room for segments.
constexpr const char* systemPrompt =
    "Tu es un coach commercial expérimenté. Tu analyses la transcription d’un appel de vente entre un vendeur, "
    "le « closer », et son client, pour aider le closer à progresser.\n"
    "Chaque ligne de la transcription donne l’identifiant du segment entre crochets, l’heure depuis le début de "
    "l’appel, qui parle (closer ou client) et ce qui a été dit.\n"
    "Réponds uniquement par un objet JSON conforme au schéma demandé, rédigé en français :\n"
    "- resume : l’appel en trois à cinq phrases ;\n"
    "- besoins : les besoins du client, exprimés ou implicites ;\n"
    "- objections : les objections du client et la façon dont le closer y a répondu ;\n"
    "- engagements : ce que chacun a promis ;\n"
    "- prochaine_action : la prochaine étape convenue, ou null s’il n’y en a pas ;\n"
    "- points_forts : ce que le closer a bien fait ;\n"
    "- coaching : des conseils concrets pour le prochain appel.\n"
    "Chaque note a une observation (ce qui s’est passé), un conseil (ce que le closer peut faire) et des preuves : "
    "les identifiants des segments qui la justifient, pris uniquement parmi ceux de la transcription. "
    "N’invente rien qui ne soit pas dans la transcription ; une liste peut rester vide.";

// The merge request carries the partial analyses and no transcript, so the segment ids can only
// come from the proofs already in them.
constexpr const char* mergePrompt =
    "Tu es un coach commercial expérimenté. Un long appel de vente a été analysé en plusieurs parties, dans l’ordre. "
    "Fusionne ces analyses en une seule, rédigée en français et conforme au schéma demandé : un résumé de tout "
    "l’appel, chaque besoin, objection, engagement, point fort et conseil une seule fois, la dernière prochaine "
    "action convenue (ou null). Garde dans les preuves les identifiants de segments donnés par les analyses, "
    "sans en inventer.";

// Room kept in the context for the answer and for the request's own framing.
constexpr std::size_t answerTokens = 2048;
constexpr std::size_t framingTokens = 200;
// The line that says which part a request holds.
constexpr std::size_t partHeaderTokens = 64;
// A part gets at least this much room, even when the fixed costs use up the whole context.
constexpr std::size_t smallestPart = 256;

json noteSchema() {
    return {{"type", "object"},
            {"properties",
             {{"observation", {{"type", "string"}}},
              {"conseil", {{"type", "string"}}},
              {"preuves", {{"type", "array"}, {"items", {{"type", "integer"}}}}}}},
            {"required", {"observation", "conseil", "preuves"}},
            {"additionalProperties", false}};
}

// Whole seconds, the fraction dropped: 3 725 900 ms gives 01:02:05. Hours are not wrapped at 24.
std::string clock(std::int64_t ms) {
    char text[32];
    const auto s = ms / 1000;
    std::snprintf(text, sizeof text, "%02lld:%02lld:%02lld", static_cast<long long>(s / 3600),
                  static_cast<long long>(s / 60 % 60), static_cast<long long>(s % 60));
    return text;
}

// coachingParts measures this same text, so a change of layout is counted in the cut as well.
std::string line(const Transcript::Segment& s) {
    return "[" + std::to_string(s.id) + "] " + clock(s.startMs) + " " + std::string(text(s.side)) + " : " + s.text + "\n";
}

// The order of the remaining proofs is kept, and so are repeated ids.
void keepKnown(std::vector<std::int64_t>& proofs, const std::set<std::int64_t>& ids) {
    std::erase_if(proofs, [&](std::int64_t id) { return !ids.contains(id); });
}

}  // namespace

// Counts bytes, not letters, so an accented letter in UTF-8 weighs two. The division rounds down
// and the added one keeps the result above zero: 10 bytes give 4, an empty text gives 1.
std::size_t estimatedTokens(std::string_view text) { return text.size() / 3 + 1; }

// Part and merge requests ask for the same answer form, which lets readInsights read either
// answer.
json CoachingRequest::body() const {
    return {{"messages", json::array({{{"role", "system"}, {"content", system}}, {{"role", "user"}, {"content", user}}})},
            {"response_format",
             {{"type", "json_schema"},
              {"json_schema", {{"name", "analyse_appel"}, {"schema", insightsSchema()}, {"strict", true}}}}}};
}

std::size_t CoachingRequest::estimatedTokens() const {
    // The recorder:: prefix is needed: inside the class, the plain name finds this member function
    // and not the free one.
    return recorder::estimatedTokens(system) + recorder::estimatedTokens(user) + framingTokens;
}

// prochaine_action may be null but is still required, so an answer without a next step has to say
// so explicitly.
json insightsSchema() {
    const json notes = {{"type", "array"}, {"items", noteSchema()}};
    return {{"type", "object"},
            {"properties",
             {{"resume", {{"type", "string"}}},
              {"besoins", notes},
              {"objections", notes},
              {"engagements", notes},
              {"prochaine_action", {{"anyOf", json::array({noteSchema(), {{"type", "null"}}})}}},
              {"points_forts", notes},
              {"coaching", notes}}},
            {"required", {"resume", "besoins", "objections", "engagements", "prochaine_action", "points_forts", "coaching"}},
            {"additionalProperties", false}};
}

std::vector<std::vector<Transcript::Segment>> coachingParts(const Transcript& transcript, std::size_t contextTokens) {
    const std::size_t fixed = estimatedTokens(systemPrompt) + framingTokens + partHeaderTokens + answerTokens;
    // The comparison comes before the subtraction because the sizes are unsigned and would wrap
    // round. With a prompt estimated at 500 tokens, fixed is 500 + 200 + 64 + 2048 = 2812, and a
    // context of 8192 leaves 5380 for the segments.
    const std::size_t room = std::max(smallestPart, contextTokens > fixed ? contextTokens - fixed : 0);
    // Starting with one empty part means that a transcript without segments still gives one part,
    // not none.
    std::vector<std::vector<Transcript::Segment>> parts(1);
    std::size_t used = 0;
    for (const auto& s : transcript.segments) {
        const std::size_t tokens = estimatedTokens(line(s));
        // Segments are never split: one larger than the room gets a part to itself, and the
        // emptiness test prevents an empty part before it. With a room of 1000, segments of 600,
        // 500, 1200 and 300 tokens end up in four parts.
        if (used + tokens > room && !parts.back().empty()) {
            parts.emplace_back();
            used = 0;
        }
        parts.back().push_back(s);
        used += tokens;
    }
    return parts;
}

// A call that fits in one request is introduced without a number, so the model treats it as the
// whole call.
CoachingRequest partRequest(const std::vector<Transcript::Segment>& segments, std::size_t part, std::size_t parts) {
    std::string user = parts > 1 ? "Voici la partie " + std::to_string(part) + " sur " + std::to_string(parts) +
                                       " de la transcription ; analyse seulement cette partie.\n\n"
                                 : "Voici la transcription de l’appel.\n\n";
    for (const auto& s : segments) user += line(s);
    return {systemPrompt, std::move(user)};
}

// The analyses must come in the order of the call: the prompt says they do, and asks for the last
// agreed next step.
CoachingRequest mergeRequest(const std::vector<Insights>& parts) {
    std::string user;
    for (std::size_t i = 0; i < parts.size(); ++i)
        user += "Analyse de la partie " + std::to_string(i + 1) + " :\n" + encode(parts[i]) + "\n\n";
    return {mergePrompt, std::move(user)};
}

Insights readInsights(std::string_view content, const Transcript& transcript) {
    Insights insights = decode<Insights>(content);
    // The ids come from the transcript given, so passing the whole one also suits a merged answer,
    // whose proofs may point into different parts.
    std::set<std::int64_t> ids;
    for (const auto& s : transcript.segments) ids.insert(s.id);
    for (auto* notes : {&insights.besoins, &insights.objections, &insights.engagements, &insights.points_forts,
                        &insights.coaching})
        for (auto& note : *notes) keepKnown(note.preuves, ids);
    if (insights.prochaine_action) keepKnown(insights.prochaine_action->preuves, ids);
    return insights;
}

}  // namespace recorder
