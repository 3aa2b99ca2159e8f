/*
 * Feeds archives built in memory to unpackArchive() and looks at what reaches the disk. A
 * well-formed tree must appear under the destination, while entries that point elsewhere, special
 * files and damaged bytes must end in a RecorderError. The archive, the destination and a sibling
 * directory that must stay empty all live in one temporary directory.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "model/errors.h"
#include "tests/support/temp_dir.h"
#include "tests/update/tar_builder.h"
#include "update/archive_unpack.h"

namespace recorder {
namespace {

using testing::TarEntry;
using Kind = TarEntry::Kind;

class ArchiveUnpack : public ::testing::Test {
protected:
    void SetUp() override {
        std::filesystem::create_directories(destination);
        std::filesystem::create_directories(outside);
    }
    void unpack(const std::vector<TarEntry>& entries) {
        testing::writeAll(dir / "archive.tar.gz", testing::tarGz(entries));
        unpackArchive(dir / "archive.tar.gz", destination);
    }

    // Declared first because the two paths below are built from it.
    testing::TempDir dir;
    std::filesystem::path destination = dir / "bundle";
    std::filesystem::path outside = dir / "outside";
};

TEST_F(ArchiveUnpack, LaysOutTheTree) {
    // Only bin has a directory entry, so the directories under share must be made from the file
    // paths alone. The leading "./" must lead to the same tree, which the link then reads through.
    unpack({{"bin", "", Kind::directory, "", 0755},
            {"bin/recorder-vantilmore", "#!/bin/sh\n", Kind::file, "", 04775},
            {"./share/recorder-vantilmore/ui/index.html", "<html>"},
            {"share/recorder-vantilmore/current", "", Kind::symlink, "ui/index.html"}});
    EXPECT_EQ(testing::readAll(destination / "bin/recorder-vantilmore"), "#!/bin/sh\n");
    EXPECT_EQ(testing::permissions(destination / "bin/recorder-vantilmore"), 0755u) << "no set-user-id, no group write";
    EXPECT_EQ(testing::readAll(destination / "share/recorder-vantilmore/current"), "<html>");
}

TEST_F(ArchiveUnpack, RefusesEntriesThatLeaveTheDestination) {
    const std::string escape = outside.string();
    // In turn: climbing from the start, climbing from the middle, an absolute path, a file written
    // through a link unpacked just before it, a hard link to an outside file, and a kind that is
    // neither file, directory nor link.
    const std::vector<std::vector<TarEntry>> hostile = {
        {{"../outside/file", "x"}},
        {{"share/../../outside/file", "x"}},
        {{escape + "/file", "x"}},
        {{"link", "", Kind::symlink, escape}, {"link/file", "x"}},
        {{"share", "", Kind::directory, "", 0755}, {"hard", "", Kind::hardlink, escape + "/file"}},
        {{"pipe", "", Kind::fifo}},
    };
    for (std::size_t i = 0; i < hostile.size(); ++i) {
        // Starts each round empty, so a link left by one archive cannot decide the result of the
        // next.
        std::filesystem::remove_all(destination);
        std::filesystem::create_directories(destination);
        EXPECT_THROW(unpack(hostile[i]), RecorderError) << "archive " << i;
        EXPECT_TRUE(std::filesystem::is_empty(outside)) << "archive " << i;
    }
}

TEST_F(ArchiveUnpack, RefusesWhatIsNotAnArchive) {
    auto archive = testing::tarGz({{"bin/recorder-vantilmore", std::string(100000, 'a')}});
    // The second input begins as a valid gzip stream and stops halfway, so the error can only come
    // up while reading, not from the first bytes.
    for (const auto& bytes : {std::string("not an archive at all"), archive.substr(0, archive.size() / 2)}) {
        testing::writeAll(dir / "archive.tar.gz", bytes);
        EXPECT_THROW(unpackArchive(dir / "archive.tar.gz", destination), RecorderError);
    }
}

}  // namespace
}  // namespace recorder
