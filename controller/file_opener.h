#pragma once

#include <filesystem>

namespace recorder {

// Opens a file with the user's default application for its type, or runs a program.
class FileOpener {
public:
    virtual ~FileOpener() = default;
    virtual void open(const std::filesystem::path& file) = 0;
    // Runs an executable file detached from the application, in its own folder:
    // a shell script opened with its default application would show in an editor.
    virtual void run(const std::filesystem::path& program) = 0;
};

}  // namespace recorder
