/*
 * Cuts a JSON object's text into views of its members in one forward pass. skimObject steps from
 * key to value and picks, by the value's first byte, the scan that finds its end: stringEnd,
 * nestedEnd or scalarEnd. On x86-64 the nested scan exists in an SSE2 and an AVX2 variant, chosen
 * at run time; elsewhere a bytewise classify stands in. The variants' classify functions must set
 * the same bits for the same 64 bytes.
 */
#include "model/json_skim.h"

#include <bit>
#include <cstdint>
#include <cstring>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace recorder {
namespace {

// The deepest nesting the strict reading accepts.
constexpr std::size_t deepest = 1024;

// Where the quotes, backslashes and brackets are among 64 bytes: bit i for byte i.
struct Block {
    std::uint64_t quotes = 0;
    std::uint64_t backslashes = 0;
    std::uint64_t opening = 0;  // { and [
    std::uint64_t closing = 0;  // } and ]
};

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

const char* skipSpaces(const char* p, const char* end) {
    while (p < end && isSpace(*p)) ++p;
    return p;
}

// One past the closing quote of the string that starts at p; nullptr when it does not close.
const char* stringEnd(const char* p, const char* end) {
    for (++p; p < end; ++p) {
        if (*p == '"') return p + 1;
        if (*p == '\\') ++p;
    }
    return nullptr;
}

// Bit i set when an odd number of the bits 0..i are set. The AVX2 variant has a faster one of its own.
[[gnu::always_inline]] inline std::uint64_t prefixXor(std::uint64_t bits) {
    // Each round doubles the span already combined: 1, 2, 4, up to 32 bits. With quotes at bits 1
    // and 4 the result has bits 1, 2 and 3 set: the opening quote and the inside of the string,
    // without the closing quote.
    for (int shift = 1; shift < 64; shift *= 2) bits ^= bits << shift;
    return bits;
}

#if defined(__x86_64__)

namespace sse2 {

// Reads 64 bytes from p, at any alignment; the caller must make sure that many are readable.
[[gnu::always_inline]] inline Block classify(const char* p) {
    Block block;
    for (int part = 0; part < 4; ++part) {
        __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16 * part));
        // With the 0x20 bit set, [ reads as { and ] as }.
        __m128i folded = _mm_or_si128(bytes, _mm_set1_epi8(0x20));
        auto bits = [&](__m128i found) {
            // Each part covers 16 bytes, so its mask moves up by 16 bits per part: byte 3 of part
            // 2 becomes bit 35.
            return static_cast<std::uint64_t>(static_cast<std::uint16_t>(_mm_movemask_epi8(found))) << (16 * part);
        };
        block.quotes |= bits(_mm_cmpeq_epi8(bytes, _mm_set1_epi8('"')));
        block.backslashes |= bits(_mm_cmpeq_epi8(bytes, _mm_set1_epi8('\\')));
        block.opening |= bits(_mm_cmpeq_epi8(folded, _mm_set1_epi8('{')));
        block.closing |= bits(_mm_cmpeq_epi8(folded, _mm_set1_epi8('}')));
    }
    return block;
}

#include "model/json_skim_nested.inc"

}  // namespace sse2

// Twice the width, and the prefix in one carry-less multiplication, where the processor has them.
#if defined(__clang__)
#pragma clang attribute push(__attribute__((target("avx2,pclmul"))), apply_to = function)
#else
#pragma GCC push_options
#pragma GCC target("avx2,pclmul")
#endif
namespace avx2 {

[[gnu::always_inline]] inline std::uint64_t bits(__m256i found, int part) {
    // The mask comes back as a signed int: without the step through 32 unsigned bits, a match at
    // byte 31 would spread ones over the whole upper half.
    return static_cast<std::uint64_t>(static_cast<std::uint32_t>(_mm256_movemask_epi8(found))) << (32 * part);
}

[[gnu::always_inline]] inline Block classify(const char* p) {
    Block block;
    for (int part = 0; part < 2; ++part) {
        __m256i bytes = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + 32 * part));
        __m256i folded = _mm256_or_si256(bytes, _mm256_set1_epi8(0x20));
        block.quotes |= bits(_mm256_cmpeq_epi8(bytes, _mm256_set1_epi8('"')), part);
        block.backslashes |= bits(_mm256_cmpeq_epi8(bytes, _mm256_set1_epi8('\\')), part);
        block.opening |= bits(_mm256_cmpeq_epi8(folded, _mm256_set1_epi8('{')), part);
        block.closing |= bits(_mm256_cmpeq_epi8(folded, _mm256_set1_epi8('}')), part);
    }
    return block;
}

[[gnu::always_inline]] inline std::uint64_t prefixXor(std::uint64_t bits) {
    // A carry-less product with all ones XORs together the copies of bits shifted by 0 to 63; its
    // low 64 bits are the prefix.
    __m128i all = _mm_set1_epi8(static_cast<char>(0xFF));
    return static_cast<std::uint64_t>(
        _mm_cvtsi128_si64(_mm_clmulepi64_si128(_mm_set_epi64x(0, static_cast<long long>(bits)), all, 0)));
}

#include "model/json_skim_nested.inc"

}  // namespace avx2
#if defined(__clang__)
#pragma clang attribute pop
#else
#pragma GCC pop_options
#endif

const char* nestedEnd(const char* p, const char* end, std::size_t depth) {
    // The processor is asked once, at the first call; both features are needed, since the AVX2
    // variant is compiled for the two together.
    static const bool wide = __builtin_cpu_supports("avx2") && __builtin_cpu_supports("pclmul");
    return wide ? avx2::nestedEnd(p, end, depth) : sse2::nestedEnd(p, end, depth);
}

#else

[[gnu::always_inline]] inline Block classify(const char* p) {
    Block block;
    for (int i = 0; i < 64; ++i) {
        const char c = p[i];
        const std::uint64_t bit = std::uint64_t{1} << i;
        if (c == '"') block.quotes |= bit;
        if (c == '\\') block.backslashes |= bit;
        if (c == '{' || c == '[') block.opening |= bit;
        if (c == '}' || c == ']') block.closing |= bit;
    }
    return block;
}

#include "model/json_skim_nested.inc"

#endif

// A number, true, false or null: up to what ends a value.
const char* scalarEnd(const char* p, const char* end) {
    while (p < end && !isSpace(*p) && *p != ',' && *p != '}' && *p != ']') ++p;
    return p;
}

}  // namespace

// Members are appended as they are found, so the caller clears the vector first and ignores it
// after false. The views point into text, which must outlive them.
bool skimObject(std::string_view text, std::vector<JsonMember>& members) {
    const char* const end = text.data() + text.size();
    const char* p = skipSpaces(text.data(), end);
    if (p == end || *p != '{') return false;
    p = skipSpaces(p + 1, end);
    if (p < end && *p == '}') return skipSpaces(p + 1, end) == end;
    for (;;) {
        if (p == end || *p != '"') return false;
        const char* keyEnd = stringEnd(p, end);
        if (!keyEnd) return false;
        const char* memberStart = p;
        std::string_view key(p + 1, static_cast<std::size_t>(keyEnd - 1 - (p + 1)));
        p = skipSpaces(keyEnd, end);
        if (p == end || *p != ':') return false;
        p = skipSpaces(p + 1, end);
        if (p == end) return false;
        const char* valueStart = p;
        // The depth of 1 stands for the object being cut, so that its own level counts towards the
        // limit.
        p = *p == '"' ? stringEnd(p, end) : *p == '{' || *p == '[' ? nestedEnd(p, end, 1) : scalarEnd(p, end);
        // A scalar of no length means the value is missing, as in {"a":,}.
        if (!p || p == valueStart) return false;
        members.push_back({key, std::string_view(valueStart, static_cast<std::size_t>(p - valueStart)),
                           std::string_view(memberStart, static_cast<std::size_t>(p - memberStart))});
        p = skipSpaces(p, end);
        if (p == end) return false;
        if (*p == '}') return skipSpaces(p + 1, end) == end;
        if (*p != ',') return false;
        // After a comma the loop demands a quote again, which refuses {"a":1,}.
        p = skipSpaces(p + 1, end);
    }
}

}  // namespace recorder
