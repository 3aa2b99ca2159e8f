#pragma once

#include <array>
#include <compare>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace recorder {

// A call's identity. Its text form is the canonical 8-4-4-4-12 form in upper case.
class Uuid {
public:
    Uuid() = default;
    explicit Uuid(const std::array<std::uint8_t, 16>& bytes) : bytes_(bytes) {}

    static Uuid random();
    // Accepts the canonical form in either letter case, nothing else.
    static std::optional<Uuid> parse(std::string_view text);

    std::string text() const;
    const std::array<std::uint8_t, 16>& bytes() const { return bytes_; }

    bool operator==(const Uuid&) const = default;
    // Spelled out: libc++ before 17 gives std::array no <=>.
    std::strong_ordering operator<=>(const Uuid& other) const {
        if (bytes_ < other.bytes_) return std::strong_ordering::less;
        if (other.bytes_ < bytes_) return std::strong_ordering::greater;
        return std::strong_ordering::equal;
    }

private:
    std::array<std::uint8_t, 16> bytes_{};
};

}  // namespace recorder

template <>
struct std::hash<recorder::Uuid> {
    std::size_t operator()(const recorder::Uuid& id) const noexcept {
        std::size_t h = 0;
        for (auto b : id.bytes()) h = h * 131 + b;
        return h;
    }
};
