#pragma once

#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace recorder {

// A release number: decimal parts joined by dots ("1.4.10"). Missing trailing
// parts count as zero, so 1.4 and 1.4.0 are the same release.
class Version {
public:
    // Absent for anything else: empty parts, signs, letters, spaces.
    static std::optional<Version> parse(std::string_view text);

    std::strong_ordering operator<=>(const Version& other) const;
    bool operator==(const Version& other) const { return (*this <=> other) == 0; }

    std::string text() const;

private:
    std::vector<std::uint32_t> parts_;
};

}  // namespace recorder
