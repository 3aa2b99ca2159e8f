/*
 * Pins down how version numbers are read and ordered, and which feed documents are accepted.
 * Version::parse() answers bad text with an empty result that tests as false, whereas
 * parseUpdateFeed() throws a RecorderError. A feed's version must itself be a readable version, so
 * the first tests also bear on the last.
 */
#include <gtest/gtest.h>

#include "model/errors.h"
#include "update/update_feed.h"
#include "update/version.h"

namespace recorder {
namespace {

TEST(Version, ReadsOnlyDottedNumbers) {
    // A leading zero is allowed on reading; text() later gives the number without it.
    for (const char* text : {"1", "0.1.0", "10.20.30", "01.2"}) EXPECT_TRUE(Version::parse(text)) << text;
    // Empty parts, signs, spaces and suffixes are refused. The last text has digits only, but
    // 99999999999 does not fit in 32 bits and must be refused, not wrapped to a smaller number.
    for (const char* text : {"", ".", "1.", ".1", "1..2", "v1.2", "1.2-beta", " 1.2", "+1", "-1", "1.99999999999"})
        EXPECT_FALSE(Version::parse(text)) << text;
}

TEST(Version, ComparesPartByPart) {
    struct Case {
        const char* lower;
        const char* higher;
    };
    // Parts compare as numbers: as text, "1.2.10" would come before "1.2.9". The number of parts
    // does not decide, since 0.2 is above 0.1.0.
    for (auto [lower, higher] : {Case{"1.2.9", "1.2.10"}, Case{"1.9", "2.0"}, Case{"1.2", "1.2.1"}, Case{"0.1.0", "0.2"}})
        EXPECT_LT(*Version::parse(lower), *Version::parse(higher)) << lower << " < " << higher;
    // A missing part counts as 0, which also puts 1.2 below 1.2.1.
    EXPECT_EQ(*Version::parse("1.2"), *Version::parse("1.2.0"));
    EXPECT_EQ(Version::parse("01.2.0")->text(), "1.2.0");
}

TEST(UpdateFeed, ReadsTheAnnouncedRelease) {
    // The extra "notes" key must be ignored, so a feed can carry more than the updater reads.
    auto feed = parseUpdateFeed(
        R"({"version":"1.3.0","archive":"https://releases.example/r-1.3.0.tar.gz","size":1234,"signature":"c2ln","notes":"x"})");
    EXPECT_EQ(feed.version.text(), "1.3.0");
    EXPECT_EQ(feed.archive, "https://releases.example/r-1.3.0.tar.gz");
    EXPECT_EQ(feed.size, 1234u);
    EXPECT_EQ(feed.signature, "c2ln");
}

TEST(UpdateFeed, RefusesAnythingElse) {
    // Both fragments are valid, so each text built from them is refused for the defect named
    // beside it and not for a slip elsewhere.
    const std::string archive = R"("archive":"https://r.example/a.tar.gz")";
    const std::string rest = R"("size":10,"signature":"c2ln")";
    for (const std::string& text : {
             std::string("not json"),
             std::string("[]"),
             R"({"version":"1.3.0",)" + rest + "}",                                          // no archive
             R"({"version":"1.3",)" + archive + "}",                                         // no size, no signature
             R"({"version":"1.3.x",)" + archive + "," + rest + "}",                          // bad version
             R"({"version":1.3,)" + archive + "," + rest + "}",                              // version not a text
             R"({"version":"1.3","archive":"http://r.example/a.tar.gz",)" + rest + "}",      // plain http
             R"({"version":"1.3","archive":"file:///etc/passwd",)" + rest + "}",             // not the web
             R"({"version":"1.3",)" + archive + R"(,"size":0,"signature":"c2ln"})",          // empty
             R"({"version":"1.3",)" + archive + R"(,"size":-5,"signature":"c2ln"})",         // negative
             R"({"version":"1.3",)" + archive + R"(,"size":2.5,"signature":"c2ln"})",        // fraction
             R"({"version":"1.3",)" + archive + R"(,"size":99999999999999,"signature":"c2ln"})",  // too large
             R"({"version":"1.3",)" + archive + R"(,"size":10,"signature":null})",           // no signature
         })
        EXPECT_THROW(parseUpdateFeed(text), RecorderError) << text;
}

}  // namespace
}  // namespace recorder
