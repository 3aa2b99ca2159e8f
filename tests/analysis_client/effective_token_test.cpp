/*
 * Checks which token effectiveToken picks from the configuration and the token file beside the
 * bundle. A configured token wins and is returned untouched; otherwise the file is read and
 * trimmed when the endpoint is on 127.0.0.1. In the cases where that yields no usable token, the
 * result is an empty string, not an exception.
 */
#include "analysis_client/effective_token.h"

#include <gtest/gtest.h>

#include <optional>

#include "tests/support/temp_dir.h"

namespace recorder {
namespace {

using testing::TempDir;

struct TokenCase {
    const char* name;
    std::string endpoint;
    std::string token;
    // No value means no file is written, unlike a file that holds blanks.
    std::optional<std::string> file;
    std::string expected;
};

class EffectiveTokenTest : public ::testing::TestWithParam<TokenCase> {};

TEST_P(EffectiveTokenTest, PicksTheTokenToSend) {
    const auto& c = GetParam();
    TempDir beside;
    Bundle bundle{beside / "Recorder Vantilmore"};
    if (c.file) {
        std::filesystem::create_directories(beside / "server");
        testing::writeAll(beside / "server" / ".recorder-token", *c.file);
    }
    EXPECT_EQ(effectiveToken({c.endpoint, c.token}, bundle), c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, EffectiveTokenTest,
    ::testing::Values(
        TokenCase{"ConfiguredAsStored", "http://127.0.0.1:8765", "  secret ", "from-file", "  secret "},
        TokenCase{"ConfiguredForHttps", "https://analyse.example", "secret", std::nullopt, "secret"},
        TokenCase{"FileTrimmed", "http://127.0.0.1:8765", "", "abc123\n", "abc123"},
        TokenCase{"FileWithSpacesAndCrLf", " http://127.0.0.1/ ", "", " \tabc123\r\n", "abc123"},
        TokenCase{"FileReadForHttpsLoopback", "https://127.0.0.1:8765", "", "abc123", "abc123"},
        TokenCase{"FileIgnoredForOtherHosts", "https://analyse.example", "", "abc123", ""},
        TokenCase{"FileIgnoredForBadEndpoint", "http://localhost:8765", "", "abc123", ""},
        TokenCase{"NoFile", "http://127.0.0.1:8765", "", std::nullopt, ""},
        TokenCase{"FileNotUtf8", "http://127.0.0.1:8765", "", "abc\xff\xfe", ""},
        TokenCase{"FileOnlyBlank", "http://127.0.0.1:8765", "", " \n", ""}),
    [](const auto& info) { return info.param.name; });

TEST(EffectiveToken, ReadsTheFileAgainEachTime) {
    TempDir beside;
    Bundle bundle{beside / "Recorder Vantilmore"};
    std::filesystem::create_directories(beside / "server");
    ServerConfig config;
    testing::writeAll(beside / "server" / ".recorder-token", "first\n");
    EXPECT_EQ(effectiveToken(config, bundle), "first");
    // The same config and bundle are reused, so a token cached from the first call would show
    // here.
    testing::writeAll(beside / "server" / ".recorder-token", "second\n");
    EXPECT_EQ(effectiveToken(config, bundle), "second");
}

}  // namespace
}  // namespace recorder
