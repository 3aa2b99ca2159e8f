/*
 * Gives a test its own directory on disk and small helpers to write, read and inspect files in it.
 */
#include "tests/support/temp_dir.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace recorder::testing {

TempDir::TempDir() {
    auto base = std::filesystem::temp_directory_path();
    if (const char* home = std::getenv("RECORDER_TEST_HOME")) base = home;
    std::string pattern = (base / "recorder-test-XXXXXX").string();
    // mkdtemp replaces the X's inside the string itself, so the path is taken from it only
    // afterwards.
    if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
}

TempDir::~TempDir() {
    std::error_code ignored;
    // Restore access so directories made unreadable by a test can be removed.
    for (auto it = std::filesystem::recursive_directory_iterator(
             path_, std::filesystem::directory_options::skip_permission_denied, ignored);
         it != std::filesystem::recursive_directory_iterator(); it.increment(ignored))
        ::chmod(it->path().c_str(), 0700);
    std::filesystem::remove_all(path_, ignored);
}

std::string readAll(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    // A file that cannot be opened reads as an empty string.
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

void writeAll(const std::filesystem::path& path, const std::string& content) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
}

unsigned permissions(const std::filesystem::path& path) {
    struct stat info {};
    ::stat(path.c_str(), &info);
    // Drops the file type bits: 0100644 becomes 0644.
    return info.st_mode & 07777;
}

}  // namespace recorder::testing
