#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

namespace recorder {

// Replaces the file at path with content in one step: the bytes go to a new
// file beside it, reach the disk, and then take the old file's place, so a
// reader (or a process killed half-way) sees the old file or the new one whole.
// The file gets the given permissions before it appears. Throws PlatformError.
void writeAtomically(const std::filesystem::path& path, std::string_view content, mode_t mode);

// Writes every byte to a descriptor, resuming after interruptions and short writes.
// Throws PlatformError.
void writeFully(int fd, const void* data, std::size_t size);

// Reads a whole file. Throws PlatformError.
std::string readFile(const std::filesystem::path& path);

// A whole file's bytes followed by at least `padding` spare bytes, for parsers
// that read past the end in wide steps. The spare bytes are not initialised.
struct PaddedBytes {
    static constexpr std::size_t padding = 64;
    std::unique_ptr<char[]> data;
    std::size_t size = 0;
    std::size_t capacity = 0;
};
// A file longer than largest is not read: throws PlatformError (EFBIG).
PaddedBytes readPaddedFile(const std::filesystem::path& path, std::size_t largest = SIZE_MAX);
// The same into bytes, whose buffer is reused when it is large enough.
void readPaddedFile(const std::filesystem::path& path, PaddedBytes& bytes, std::size_t largest = SIZE_MAX);
// The same for a path relative to an open directory (AT_FDCWD: the current one), which spares the
// walk to that directory for each of its files.
PaddedBytes readPaddedFile(int directory, const char* relative, std::size_t largest = SIZE_MAX);
void readPaddedFile(int directory, const char* relative, PaddedBytes& bytes, std::size_t largest = SIZE_MAX);

// Creates path and its missing parents, each new directory with permissions 0700.
// An existing directory is accepted as it is. Throws PlatformError.
void createPrivateDirectories(const std::filesystem::path& path);

}  // namespace recorder
