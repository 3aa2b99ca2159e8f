#pragma once

#include <filesystem>

namespace recorder {

// Unpacks a tar archive (gzip, xz or uncompressed) into the existing, empty
// directory destination. Only directories, regular files and symbolic links
// are accepted, every path must stay inside destination, and nothing is
// written through a link. Throws RecorderError for an archive that breaks
// these rules or cannot be read; what was unpacked so far is left for the
// caller to remove.
void unpackArchive(const std::filesystem::path& archive, const std::filesystem::path& destination);

}  // namespace recorder
