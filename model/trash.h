#pragma once

#include <filesystem>

namespace recorder {

// Moves a file or a whole directory to the user's trash, where it can be
// restored. Throws PlatformError with the platform's description.
void moveToTrash(const std::filesystem::path& path);

}  // namespace recorder
