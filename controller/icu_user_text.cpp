/*
 * Orders, searches, splits and shortens user text by Unicode rules rather than by bytes. UTF-8
 * input is converted to ICU strings where characters must be examined, and results go back to
 * UTF-8. ICU reports failure through a status, and each function that can fail this way has a
 * plain fallback: byte order, no words, or the text unshortened.
 */
#include <unicode/brkiter.h>
#include <unicode/coll.h>
#include <unicode/locid.h>
#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include <memory>

#include "controller/user_text.h"

namespace recorder {
namespace {

const icu::Collator* collator() {
    // Built once, on first use, and kept for the life of the process; callers borrow the pointer.
    // It is null if even the root collator cannot be created.
    static const std::unique_ptr<icu::Collator> instance = [] {
        UErrorCode status = U_ZERO_ERROR;
        // Without a user locale (LANG=C) ICU picks en_US_POSIX, whose order is
        // byte order; the root order is the better default for names.
        icu::Locale locale = icu::Locale::getDefault();
        if (std::string_view(locale.getVariant()) == "POSIX") locale = icu::Locale::getRoot();
        std::unique_ptr<icu::Collator> c(icu::Collator::createInstance(locale, status));
        if (U_FAILURE(status) || !c) {
            // ICU functions do nothing when handed a failed status, so it must be reset before the
            // second attempt.
            status = U_ZERO_ERROR;
            c.reset(icu::Collator::createInstance(icu::Locale::getRoot(), status));
        }
        if (c) {
            // Secondary strength: accents count, letter case does not.
            c->setStrength(icu::Collator::SECONDARY);
            // Digits compare by value: "Appel 2" comes before "Appel 10".
            c->setAttribute(UCOL_NUMERIC_COLLATION, UCOL_ON, status);
        }
        return c;
    }();
    return instance.get();
}

icu::UnicodeString unicode(std::string_view text) {
    return icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
}

}  // namespace

// Strictly before: names that differ only in case are equal and give false both ways, as sorting
// requires.
bool namesInOrder(std::string_view a, std::string_view b) {
    UErrorCode status = U_ZERO_ERROR;
    auto* c = collator();
    if (!c) return a < b;
    return c->compareUTF8(icu::StringPiece(a.data(), static_cast<int32_t>(a.size())),
                          icu::StringPiece(b.data(), static_cast<int32_t>(b.size())), status) == UCOL_LESS;
}

bool containsIgnoringCase(std::string_view text, std::string_view part) {
    // Folding evens out case only; accents are not removed here, unlike in foldedWords.
    auto folded = unicode(text).foldCase();
    auto foldedPart = unicode(part).foldCase();
    return folded.indexOf(foldedPart) >= 0;
}

std::vector<std::string> foldedWords(std::string_view text) {
    std::vector<std::string> words;
    auto unicodeText = unicode(text);
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::BreakIterator> boundaries(icu::BreakIterator::createWordInstance(icu::Locale::getRoot(), status));
    // Both calls share one status, and the second does nothing after a failure of the first, so a
    // single test covers both.
    const icu::Normalizer2* decompose = icu::Normalizer2::getNFDInstance(status);
    if (U_FAILURE(status)) return words;
    boundaries->setText(unicodeText);
    for (int32_t start = boundaries->first(), end = boundaries->next(); end != icu::BreakIterator::DONE;
         start = end, end = boundaries->next()) {
        // Words only: numbers and letters, not spaces or punctuation.
        if (boundaries->getRuleStatus() == UBRK_WORD_NONE) continue;
        UErrorCode wordStatus = U_ZERO_ERROR;
        // Decomposition separates each letter from its accents, so that the loop below can drop
        // the marks: "Réfléchir" becomes "reflechir".
        auto word = decompose->normalize(unicodeText.tempSubString(start, end - start).foldCase(), wordStatus);
        if (U_FAILURE(wordStatus)) continue;
        icu::UnicodeString bare;
        // Steps by code point, because a character outside the basic plane takes two UTF-16 units.
        for (int32_t i = 0; i < word.length(); i = word.moveIndex32(i, 1))
            if (u_charType(word.char32At(i)) != U_NON_SPACING_MARK) bare.append(word.char32At(i));
        std::string folded;
        bare.toUTF8String(folded);
        words.push_back(std::move(folded));
    }
    return words;
}

// Counts characters as a reader sees them, so an "e" followed by a combining accent is one and is
// never cut in half. With a count of 2, "Zoé" gives "Zo"; with 0 the result is empty.
std::string firstCharacters(std::string_view text, std::size_t count) {
    auto unicodeText = unicode(text);
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::BreakIterator> characters(
        icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
    if (U_FAILURE(status)) return std::string(text);
    characters->setText(unicodeText);
    int32_t end = characters->first();
    for (std::size_t n = 0; n < count; ++n) {
        int32_t next = characters->next();
        // The text ends before the limit, so it is returned with its bytes untouched.
        if (next == icu::BreakIterator::DONE) return std::string(text);
        end = next;
    }
    std::string result;
    unicodeText.tempSubString(0, end).toUTF8String(result);
    return result;
}

}  // namespace recorder
