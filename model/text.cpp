/*
 * Trims white space from both ends of UTF-8 text, one code point at a time. Both loops of
 * trimWhitespace decode with decodeAt and ask isSpace, and stop at the first code point that is
 * not white space or at bytes that do not decode. The result is a view into the caller's text, so
 * it must not outlive those bytes.
 */
#include "model/text.h"

#include <cstdint>

namespace recorder {
namespace {

bool isSpace(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
           c == 0x3000;
}

// Decodes the code point starting at text[i]; returns its length, or 0 when the bytes are not UTF-8.
std::size_t decodeAt(std::string_view text, std::size_t i, char32_t& c) {
    auto byte = [&](std::size_t k) { return static_cast<std::uint8_t>(text[k]); };
    std::uint8_t b = byte(i);
    std::size_t length = b < 0x80 ? 1 : (b >> 5) == 0x6 ? 2 : (b >> 4) == 0xE ? 3 : (b >> 3) == 0x1E ? 4 : 0;
    if (length == 0 || i + length > text.size()) return 0;
    c = length == 1 ? b : length == 2 ? (b & 0x1F) : length == 3 ? (b & 0x0F) : (b & 0x07);
    for (std::size_t k = 1; k < length; ++k) {
        if ((byte(i + k) & 0xC0) != 0x80) return 0;
        // Each continuation byte adds six bits: E2 80 89 gives 0x2, then 0x80, then 0x2009, a thin
        // space.
        c = (c << 6) | (byte(i + k) & 0x3F);
    }
    return length;
}

}  // namespace

std::string_view trimWhitespace(std::string_view text) {
    std::size_t begin = 0;
    while (begin < text.size()) {
        char32_t c;
        auto length = decodeAt(text, begin, c);
        if (length == 0 || !isSpace(c)) break;
        begin += length;
    }
    std::size_t end = text.size();
    while (end > begin) {
        // Step back to the first byte of the last code point.
        std::size_t start = end - 1;
        while (start > begin && (static_cast<std::uint8_t>(text[start]) & 0xC0) == 0x80) --start;
        char32_t c;
        auto length = decodeAt(text, start, c);
        // The code point must end exactly at `end`: a space followed by a stray 0x80 decodes as
        // length 1, not 2, and stays.
        if (length != end - start || !isSpace(c)) break;
        end = start;
    }
    return text.substr(begin, end - begin);
}

}  // namespace recorder
