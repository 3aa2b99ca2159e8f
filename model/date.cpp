/*
 * Converts between time points, the 2001-based seconds of stored dates and UTC text. Fractions of
 * a second survive in the first two and are dropped in the text.
 */
#include "model/date.h"

#include <cmath>
#include <cstdio>

namespace recorder {
namespace {
constexpr double referenceOffset = 978307200.0;  // 2001-01-01 after 1970-01-01, in seconds
}

double secondsSinceReference(Date date) { return date.time_since_epoch().count() - referenceOffset; }

Date dateFromReferenceSeconds(double seconds) {
    return Date(std::chrono::duration<double>(seconds + referenceOffset));
}

Date currentDate() { return std::chrono::time_point_cast<Date::duration>(std::chrono::system_clock::now()); }

std::string iso8601(Date date) {
    using namespace std::chrono;
    // Floor rather than a plain cast keeps times before 1970 in order: -0.5 s becomes -1 and
    // prints as 1969-12-31T23:59:59Z, where truncation would give 1970-01-01.
    auto whole = sys_seconds(seconds(static_cast<long long>(std::floor(date.time_since_epoch().count()))));
    auto day = floor<days>(whole);
    year_month_day ymd(day);
    hh_mm_ss time(whole - day);
    char text[40];
    std::snprintf(text, sizeof text, "%04d-%02u-%02uT%02ld:%02ld:%02lldZ", static_cast<int>(ymd.year()),
                  static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                  static_cast<long>(time.hours().count()), static_cast<long>(time.minutes().count()),
                  static_cast<long long>(time.seconds().count()));
    return text;
}

}  // namespace recorder
