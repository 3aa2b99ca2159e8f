#pragma once

#include <filesystem>

namespace recorder {

// Opens a file with the user's default application for its type.
class FileOpener {
public:
    virtual ~FileOpener() = default;
    virtual void open(const std::filesystem::path& file) = 0;
};

}  // namespace recorder
