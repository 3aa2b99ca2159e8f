#pragma once

#include "controller/file_opener.h"

namespace recorder {

// Opens files with the desktop's default application (GIO, freedesktop MIME
// associations); runs programs with GLib's spawning.
class GioFileOpener final : public FileOpener {
public:
    void open(const std::filesystem::path& file) override;
    void run(const std::filesystem::path& program) override;
};

}  // namespace recorder
