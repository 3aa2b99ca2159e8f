/*
 * Parses dotted release numbers into 32-bit parts, compares them part by part and writes them back
 * with the parts as they were parsed.
 */
#include "update/version.h"

#include <algorithm>
#include <charconv>

namespace recorder {

std::optional<Version> Version::parse(std::string_view text) {
    Version version;
    for (;;) {
        auto dot = text.find('.');
        auto part = text.substr(0, dot);
        std::uint32_t value = 0;
        auto [end, error] = std::from_chars(part.data(), part.data() + part.size(), value);
        // Reading stops at the first character that is no digit, so "4a" fails the end test;
        // 4294967296 overflows and fails the error test.
        if (part.empty() || error != std::errc() || end != part.data() + part.size()) return std::nullopt;
        version.parts_.push_back(value);
        if (dot == std::string_view::npos) return version;
        // After a final dot nothing is left, and the next turn refuses the empty part: "1." is
        // absent.
        text.remove_prefix(dot + 1);
    }
}

std::strong_ordering Version::operator<=>(const Version& other) const {
    const auto count = std::max(parts_.size(), other.parts_.size());
    for (std::size_t i = 0; i < count; ++i) {
        auto mine = i < parts_.size() ? parts_[i] : 0u;
        auto theirs = i < other.parts_.size() ? other.parts_[i] : 0u;
        if (mine != theirs) return mine <=> theirs;
    }
    return std::strong_ordering::equal;
}

std::string Version::text() const {
    std::string text;
    for (auto part : parts_) {
        if (!text.empty()) text += '.';
        text += std::to_string(part);
    }
    return text;
}

}  // namespace recorder
