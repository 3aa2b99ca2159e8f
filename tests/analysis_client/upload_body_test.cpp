/*
 * Checks the body file that Backend::payload writes from two track files: four bytes with the
 * closer's length, then the closer's bytes, then the client's. Tests make the tracks in a
 * directory of their own, call payload, and read the result back or check its size and
 * permissions. Refusals go through failureOf, which turns the exception into its user-facing text.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <optional>

#include "analysis_client/backend.h"
#include "model/errors.h"
#include "tests/support/temp_dir.h"

namespace recorder {
namespace {

using testing::TempDir;

constexpr const char* noTrack = "Aucune piste audio disponible pour la transcription.";
constexpr const char* tooLarge = "L’audio dépasse la taille acceptée par le serveur.";

std::string bytes(std::size_t size, unsigned seed) {
    std::string content(size, '\0');
    for (std::size_t i = 0; i < size; ++i) content[i] = static_cast<char>((i * 31 + seed) % 251);
    return content;
}

// Each cast keeps the low 8 bits of the shifted value. For 1,920,044, or 0x001D4C2C, that gives
// 00, 1D, 4C, 2C.
std::string bigEndian(std::uint32_t n) {
    return {static_cast<char>(n >> 24), static_cast<char>(n >> 16), static_cast<char>(n >> 8), static_cast<char>(n)};
}

// An empty result means payload succeeded.
std::string failureOf(const std::vector<std::filesystem::path>& files, const std::filesystem::path& to) {
    try {
        Backend::payload(files, to);
    } catch (const std::exception& error) {
        return describe(error);
    }
    return "";
}

struct BodyCase {
    const char* name;
    std::optional<std::size_t> closer;  // absent: no file
    std::optional<std::size_t> client;
};

class UploadBodyTest : public ::testing::TestWithParam<BodyCase> {};

// A missing or empty closer gives a length of 0, so the client's audio starts at byte 4 and a
// reader can still tell where each track begins.
TEST_P(UploadBodyTest, IsTheCloserLengthThenBothTracks) {
    const auto& c = GetParam();
    TempDir dir;
    std::string closer = c.closer ? bytes(*c.closer, 1) : "";
    std::string client = c.client ? bytes(*c.client, 2) : "";
    if (c.closer) testing::writeAll(dir / "closer.wav", closer);
    if (c.client) testing::writeAll(dir / "client.wav", client);

    Backend::payload({dir / "closer.wav", dir / "client.wav"}, dir / "body");

    std::string body = testing::readAll(dir / "body");
    EXPECT_EQ(body.size(), 4 + closer.size() + client.size());
    EXPECT_TRUE(body == bigEndian(static_cast<std::uint32_t>(closer.size())) + closer + client);
    EXPECT_EQ(testing::permissions(dir / "body"), 0600u);
}

INSTANTIATE_TEST_SUITE_P(Cases, UploadBodyTest,
                         ::testing::Values(BodyCase{"BothTracks", 1'920'044, 960'044},
                                           BodyCase{"CloserMissing", std::nullopt, 700'001},
                                           BodyCase{"ClientMissing", 300'000, std::nullopt},
                                           BodyCase{"EmptyCloserCountsAsMissing", 0, 44},
                                           BodyCase{"EmptyClientCountsAsMissing", 44, 0}),
                         [](const auto& info) { return info.param.name; });

TEST(UploadBody, OneMinuteCloserTrackStartsWithItsLength) {
    TempDir dir;
    testing::writeAll(dir / "closer.wav", bytes(1'920'044, 3));
    Backend::payload({dir / "closer.wav", dir / "client.wav"}, dir / "body");
    EXPECT_EQ(testing::readAll(dir / "body").substr(0, 4), std::string("\x00\x1D\x4C\x2C", 4));
}

// The list must name two files even when one track is absent: a single path with audio is refused,
// and so are three. Two paths suffice only if at least one holds audio. A refusal must come before
// the body file is created.
TEST(UploadBody, RefusesWithoutExactlyTwoTracksWithAudio) {
    TempDir dir;
    testing::writeAll(dir / "empty.wav", "");
    testing::writeAll(dir / "track.wav", "RIFF");
    const std::vector<std::vector<std::filesystem::path>> cases{
        {},
        {dir / "missing.wav", dir / "empty.wav"},
        {dir / "track.wav"},
        {dir / "track.wav", dir / "track.wav", dir / "track.wav"},
    };
    for (const auto& files : cases) {
        EXPECT_EQ(failureOf(files, dir / "body"), noTrack) << files.size() << " files";
        EXPECT_FALSE(std::filesystem::exists(dir / "body"));
    }
}

// Sparse tracks: the limit is judged on the sizes alone, so no byte of the refused body is written.
TEST(UploadBody, AcceptsExactlyTheSizeLimitAndRefusesOneByteMore) {
    TempDir dir;
    // Four bytes go to the length prefix. Two halves plus the prefix make exactly maxUploadBytes,
    // so the extra byte on the client goes one over the limit.
    const std::uintmax_t half = (Backend::maxUploadBytes - 4) / 2;
    // The comma operator first creates the empty file and then yields its path, since resize_file
    // needs an existing file.
    std::filesystem::resize_file((testing::writeAll(dir / "closer.wav", ""), dir / "closer.wav"), half);
    std::filesystem::resize_file((testing::writeAll(dir / "client.wav", ""), dir / "client.wav"), half + 1);
    EXPECT_EQ(failureOf({dir / "closer.wav", dir / "client.wav"}, dir / "refused"), tooLarge);
    EXPECT_FALSE(std::filesystem::exists(dir / "refused"));

    std::filesystem::resize_file(dir / "client.wav", half);
    Backend::payload({dir / "closer.wav", dir / "client.wav"}, dir / "body");
    EXPECT_EQ(std::filesystem::file_size(dir / "body"), Backend::maxUploadBytes);
}

TEST(UploadBody, ReplacesAnOpenFileWithAPrivateOne) {
    TempDir dir;
    testing::writeAll(dir / "closer.wav", "closer");
    // Longer than the new body, so bytes of the old file would remain if it were not replaced or
    // truncated.
    testing::writeAll(dir / "body", "stale content that is longer than the body");
    ::chmod((dir / "body").c_str(), 0666);
    // With the mask at 0 the system removes no permission bits, so 0600 has to come from payload
    // itself. The mask belongs to the whole process and is put back afterwards.
    auto mask = ::umask(0);
    Backend::payload({dir / "closer.wav", dir / "client.wav"}, dir / "body");
    ::umask(mask);
    EXPECT_EQ(testing::readAll(dir / "body"), bigEndian(6) + "closer");
    EXPECT_EQ(testing::permissions(dir / "body"), 0600u);
}

TEST(UploadBody, ReportsABodyFileThatCannotBeCreated) {
    TempDir dir;
    testing::writeAll(dir / "closer.wav", "closer");
    EXPECT_EQ(failureOf({dir / "closer.wav", dir / "client.wav"}, dir / "no-such-dir" / "body"),
              "Impossible de préparer les pistes audio.");
}

TEST(UploadBody, PassesOnAnUnreadableTrack) {
    if (::geteuid() == 0) GTEST_SKIP() << "root reads every file, so an unreadable track cannot be made";
    TempDir dir;
    testing::writeAll(dir / "closer.wav", "closer");
    ::chmod((dir / "closer.wav").c_str(), 0);
    // A track that exists but cannot be opened is reported with the system's own error, not taken
    // for an absent track.
    EXPECT_EQ(failureOf({dir / "closer.wav", dir / "client.wav"}, dir / "body"), describe(systemError(EACCES)));
}

}  // namespace
}  // namespace recorder
