#include "capture/sound/stream_anchor.h"

#include <gtest/gtest.h>

#include <vector>

namespace recorder {
namespace {

constexpr std::int64_t ms = 1'000'000;

struct Report {
    std::int64_t reportedMs, startMs;
};

std::int64_t startAfter(const std::vector<Report>& reports) {
    StreamAnchor anchor;
    std::int64_t start = 0;
    for (const auto& report : reports) start = anchor.add(report.reportedMs * ms, report.startMs * ms);
    return start / ms;
}

TEST(StreamAnchor, CountsFromTheEarliestRecentReport) {
    struct Case {
        const char* what;
        std::vector<Report> reports;
        std::int64_t startMs;
    };
    const std::vector<Case> cases{
        // Reports taken a part of a cycle after the queue was written imply later starts.
        {"the earliest of several", {{100, 1015}, {150, 1004}, {250, 1019}, {350, 1009}}, 1004},
        {"a later report does not move it", {{100, 1004}, {200, 1012}}, 1004},
        // A held-up server lost 26 ms: what was queued after it belongs that much later.
        {"lost time is followed once the earlier reports are old",
         {{0, 1004}, {100, 1004}, {200, 1030}, {300, 1031}, {400, 1030}, {450, 1030}}, 1030},
        {"...not before", {{0, 1004}, {100, 1004}, {200, 1030}, {300, 1031}, {400, 1030}}, 1004},
        // Nothing was queued for a while: counting from the old start would place what follows too early.
        {"a pause replaces it at once", {{100, 1004}, {150, 1504}}, 1504},
        {"a pause is followed by closer reports", {{100, 1004}, {150, 1520}, {200, 1506}}, 1506},
    };
    for (const auto& c : cases) EXPECT_EQ(startAfter(c.reports), c.startMs) << c.what;
}

TEST(StreamAnchor, TheSameReportReadAgainCountsOnce) {
    StreamAnchor anchor;
    EXPECT_EQ(anchor.add(100 * ms, 1010 * ms), 1010 * ms);
    for (int i = 0; i < 1000; ++i) EXPECT_EQ(anchor.add(100 * ms, 1010 * ms), 1010 * ms);
    // Still one report, so it expires with the window.
    EXPECT_EQ(anchor.add(100 * ms + StreamAnchor::windowNs + ms, 1015 * ms), 1015 * ms);
}

}  // namespace
}  // namespace recorder
