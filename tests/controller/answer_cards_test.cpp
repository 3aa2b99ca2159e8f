/*
 * Checks how typed triggers are split, which card a caption brings up, and that cards survive
 * being written and read back. Captions pass through foldedWords before cardFor compares them with
 * the triggers.
 */
#include "controller/answer_cards.h"

#include <gtest/gtest.h>

#include "controller/user_text.h"

namespace recorder {
namespace {

TEST(AnswerCards, TriggersAreTheTypedWordsBetweenCommas) {
    // Spaces around a trigger and empty entries are dropped, but spaces inside one stay, so a
    // phrase can be a trigger.
    EXPECT_EQ(triggersFrom(" prix, tarif ,, cher "), (std::vector<std::string>{"prix", "tarif", "cher"}));
    EXPECT_EQ(triggersFrom("pas le moment"), (std::vector<std::string>{"pas le moment"}));
    EXPECT_TRUE(triggersFrom(" , ").empty());
}

TEST(AnswerCards, ACaptionBringsTheCardOfTheTriggerSaidLastAsAWholeWordWhateverItsCaseAndAccents) {
    const auto cards = exampleCards();
    // Relies on the order of exampleCards().
    const auto price = cards[0], competitor = cards[1], later = cards[2];
    const struct {
        const char* caption;
        std::optional<AnswerCard> card;
    } cases[] = {
        {"C’est TRÈS cher pour nous.", price},
        {"Je dois en parler, il faut que je REFLECHISSE… non, que je réfléchisse.", std::nullopt},
        {"Laissez-moi Réfléchir.", later},
        {"Ce n'est pas le moment, désolé.", later},
        {"Vous êtes chers, et votre concurrent aussi", competitor},  // the last one said
        {"Je cherche un tarif, le concurrent propose mieux, bref le prix compte", price},
        {"Je chercherai demain", std::nullopt},  // "cher" inside a word
        {"", std::nullopt},
    };
    // When several triggers occur, position decides, not card order: "prix" comes after
    // "concurrent", so the price card wins.
    for (const auto& [caption, card] : cases) EXPECT_EQ(cardFor(cards, foldedWords(caption)), card) << caption;
}

TEST(AnswerCards, TheFileKeepsTheCardsAndADamagedOneIsRefused) {
    const auto cards = exampleCards();
    EXPECT_EQ(decodeCards(encodeCards(cards)), cards);
    // An empty list is valid and differs from nullopt, which means refused.
    EXPECT_EQ(decodeCards("[]"), std::vector<AnswerCard>{});
    // One bad card is enough to refuse the whole text.
    for (const char* damaged : {"", "[{", "{}", R"([{"texte":"x"}])", R"([{"declencheurs":"prix","texte":"x"}])",
                                R"([{"declencheurs":[1],"texte":"x"}])", R"([{"declencheurs":[],"texte":3}])", "[1]"})
        EXPECT_EQ(decodeCards(damaged), std::nullopt) << damaged;
}

}  // namespace
}  // namespace recorder
