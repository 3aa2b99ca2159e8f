#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <string>

// Every test binary gets a private home, so no test reads or writes the
// user's history, preferences or trash, and the user's data cannot leak in.
int main(int argc, char** argv) {
    std::string pattern = (std::filesystem::temp_directory_path() / "recorder-home-XXXXXX").string();
    if (!mkdtemp(pattern.data())) return 2;
    const std::filesystem::path home = pattern;
    setenv("HOME", home.c_str(), 1);
    setenv("XDG_DATA_HOME", (home / ".local/share").c_str(), 1);
    setenv("XDG_CONFIG_HOME", (home / ".config").c_str(), 1);
    setenv("RECORDER_TEST_HOME", home.c_str(), 1);
    std::filesystem::create_directories(home / ".local/share");

    ::testing::InitGoogleTest(&argc, argv);
    int result = RUN_ALL_TESTS();
    std::error_code ignored;
    std::filesystem::remove_all(home, ignored);
    return result;
}
