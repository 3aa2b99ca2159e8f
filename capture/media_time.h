#pragma once

#include <cmath>
#include <cstdint>

namespace recorder {

// A point on a media clock: value ÷ timescale seconds, with the flags that say
// whether it is a number at all.
struct MediaTime {
    enum Flags : std::uint32_t {
        valid = 1,
        hasBeenRounded = 2,
        positiveInfinity = 4,
        negativeInfinity = 8,
        indefinite = 16,
    };

    std::int64_t value = 0;
    std::int32_t timescale = 0;
    std::uint32_t flags = 0;
    std::int64_t epoch = 0;

    static MediaTime make(std::int64_t value, std::int32_t timescale) { return {value, timescale, valid, 0}; }
    static MediaTime fromSeconds(double seconds, std::int32_t timescale = 1'000'000'000) {
        return make(static_cast<std::int64_t>(std::llround(seconds * timescale)), timescale);
    }

    bool isNumeric() const {
        return (flags & valid) && !(flags & (positiveInfinity | negativeInfinity | indefinite)) && timescale > 0;
    }

    // Seconds as a double; NaN for a time that is not numeric.
    double seconds() const {
        if (!isNumeric()) return std::nan("");
        return static_cast<double>(value) / timescale;
    }

    bool operator==(const MediaTime&) const = default;
};

// The difference in seconds; NaN when either side is not numeric. Exact for equal timescales.
inline double secondsBetween(const MediaTime& later, const MediaTime& earlier) {
    if (!later.isNumeric() || !earlier.isNumeric()) return std::nan("");
    if (later.timescale == earlier.timescale)
        return static_cast<double>(later.value - earlier.value) / later.timescale;
    return later.seconds() - earlier.seconds();
}

inline bool operator<(const MediaTime& a, const MediaTime& b) { return secondsBetween(b, a) > 0; }

}  // namespace recorder
