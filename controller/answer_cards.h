#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace recorder {

// A seller's own answer, shown during a call when the client says one of its trigger words.
struct AnswerCard {
    std::vector<std::string> triggers;  // words or phrases, as typed
    std::string text;
    bool operator==(const AnswerCard&) const = default;
};

// "prix, tarif, cher" → "prix", "tarif", "cher": split at commas, trimmed, empty ones dropped.
std::vector<std::string> triggersFrom(std::string_view typed);

// The card of the trigger said last in `words` (a caption's folded words, foldedWords), matched
// as whole words whatever their case and accents; nothing when no trigger is said.
std::optional<AnswerCard> cardFor(const std::vector<AnswerCard>& cards, const std::vector<std::string>& words);

// The cards a seller finds on first start, to keep, change or delete.
std::vector<AnswerCard> exampleCards();

// The cards file: a JSON array of {"declencheurs": [...], "texte": "..."}.
std::string encodeCards(const std::vector<AnswerCard>& cards);
// Nothing when the text is not such a file.
std::optional<std::vector<AnswerCard>> decodeCards(std::string_view text);

}  // namespace recorder
