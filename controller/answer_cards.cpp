/*
 * Turns typed trigger words into answer cards, finds the card that fits a caption, and converts
 * cards to and from JSON. Triggers are kept as typed and folded only when matched, into the same
 * form as the caption's words, so plain equality of words is enough. Decoding is all or nothing:
 * one malformed entry rejects the whole text.
 */
#include "controller/answer_cards.h"

#include <nlohmann/json.hpp>

#include "controller/user_text.h"
#include "model/text.h"

namespace recorder {

std::vector<std::string> triggersFrom(std::string_view typed) {
    std::vector<std::string> triggers;
    while (!typed.empty()) {
        // Without a comma, npos makes substr take the rest, and the empty view then ends the loop.
        // "prix, , cher" gives "prix" and "cher".
        const auto comma = typed.find(',');
        auto trigger = trimWhitespace(typed.substr(0, comma));
        if (!trigger.empty()) triggers.emplace_back(trigger);
        typed = comma == std::string_view::npos ? std::string_view() : typed.substr(comma + 1);
    }
    return triggers;
}

std::optional<AnswerCard> cardFor(const std::vector<AnswerCard>& cards, const std::vector<std::string>& words) {
    std::optional<AnswerCard> found;
    // One past the last word of the best match so far; a match must end later to win, so on a tie
    // the earlier card stays. For "trop cher ailleurs", "cher" ends at 2, then "ailleurs" ends at
    // 3 and its card replaces the first.
    std::size_t foundEnd = 0;
    for (const auto& card : cards)
        for (const auto& trigger : card.triggers) {
            const auto wanted = foldedWords(trigger);
            // A trigger of punctuation alone folds to no words and would otherwise match anywhere.
            if (wanted.empty() || wanted.size() > words.size()) continue;
            // The last place it is said, for the card of what the client said last.
            for (std::size_t end = words.size(); end >= wanted.size() && end > foundEnd; --end)
                if (std::equal(wanted.begin(), wanted.end(), words.begin() + static_cast<std::ptrdiff_t>(end - wanted.size()))) {
                    found = card;
                    foundEnd = end;
                    break;
                }
        }
    return found;
}

std::vector<AnswerCard> exampleCards() {
    return {
        {{"prix", "tarif", "cher", "budget"}, "Reformule la valeur avant de parler de remise."},
        {{"concurrent", "concurrence", "ailleurs"}, "Demande ce qui lui plaît chez l’autre, puis montre ce qui nous distingue."},
        {{"réfléchir", "pas le moment", "plus tard"}, "Demande ce qui le fait hésiter, et fixe un prochain rendez-vous."},
    };
}

std::string encodeCards(const std::vector<AnswerCard>& cards) {
    nlohmann::json array = nlohmann::json::array();
    for (const auto& card : cards) array.push_back({{"declencheurs", card.triggers}, {"texte", card.text}});
    // Invalid UTF-8 is written as the replacement character; the default handler would throw.
    return array.dump(2, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::optional<std::vector<AnswerCard>> decodeCards(std::string_view text) {
    // With exceptions off, a syntax error gives a discarded value, which is not an array and so
    // returns nothing below.
    const auto json = nlohmann::json::parse(text, nullptr, false);
    if (!json.is_array()) return std::nullopt;
    std::vector<AnswerCard> cards;
    for (const auto& entry : json) {
        if (!entry.is_object()) return std::nullopt;
        const auto triggers = entry.find("declencheurs");
        const auto cardText = entry.find("texte");
        if (triggers == entry.end() || !triggers->is_array() || cardText == entry.end() || !cardText->is_string())
            return std::nullopt;
        AnswerCard card;
        for (const auto& trigger : *triggers) {
            if (!trigger.is_string()) return std::nullopt;
            card.triggers.push_back(trigger.get<std::string>());
        }
        card.text = cardText->get<std::string>();
        cards.push_back(std::move(card));
    }
    return cards;
}

}  // namespace recorder
