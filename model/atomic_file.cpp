/*
 * Replaces files through a temporary sibling and reads whole files into buffers with spare bytes
 * at the end. The reading functions all lead to the overload that takes a directory descriptor,
 * which sizes its buffer from fstat but reads until the end of the file. Failed system calls
 * become exceptions built by systemError from errno, copied first where another call could
 * overwrite it.
 */
#include "model/atomic_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

#include "model/errors.h"

namespace recorder {
namespace {

// Closes a descriptor and removes its temporary file unless the file was kept.
struct TemporaryFile {
    int fd = -1;
    std::string path;
    // Set only after the rename succeeds; until then, leaving the scope by an exception also
    // unlinks the file.
    bool kept = false;
    ~TemporaryFile() {
        if (fd >= 0) ::close(fd);
        if (!kept && !path.empty()) ::unlink(path.c_str());
    }
};

}  // namespace

void writeAtomically(const std::filesystem::path& path, std::string_view content, mode_t mode) {
    TemporaryFile temp;
    std::string name = ".";  // built in steps: GCC 12 warns falsely on "." + string at -O3
    name += path.filename().string();
    name += ".XXXXXX";
    // Kept in the target's own directory because rename cannot cross file systems.
    temp.path = (path.parent_path() / name).string();
    // Replaces the X's in place, so temp.path then holds the real name.
    temp.fd = ::mkostemp(temp.path.data(), O_CLOEXEC);
    if (temp.fd < 0) {
        int err = errno;
        // No file was created, so the destructor must find nothing to unlink.
        temp.path.clear();
        throw systemError(err);
    }
    if (::fchmod(temp.fd, mode) != 0) throw systemError(errno);
    writeFully(temp.fd, content.data(), content.size());
    // Comes before the rename, so the final name never points to bytes that have yet to reach the
    // disk.
    if (::fsync(temp.fd) != 0) throw systemError(errno);
    // Taken from the guard first, so that the destructor does not close the same number again if
    // close fails.
    int fd = std::exchange(temp.fd, -1);
    if (::close(fd) != 0) throw systemError(errno);
    if (::rename(temp.path.c_str(), path.c_str()) != 0) throw systemError(errno);
    temp.kept = true;
}

void writeFully(int fd, const void* data, std::size_t size) {
    const auto* bytes = static_cast<const char*>(data);
    while (size > 0) {
        ssize_t n = ::write(fd, bytes, size);
        if (n < 0) {
            if (errno == EINTR) continue;
            throw systemError(errno);
        }
        // A short write moves on by what was taken: 40 of 100 bytes leaves 60 for the next turn.
        bytes += n;
        size -= static_cast<std::size_t>(n);
    }
}

std::string readFile(const std::filesystem::path& path) {
    auto bytes = readPaddedFile(path);
    return std::string(bytes.data.get(), bytes.size);
}

PaddedBytes readPaddedFile(const std::filesystem::path& path, std::size_t largest) {
    PaddedBytes bytes;
    readPaddedFile(path, bytes, largest);
    return bytes;
}

void readPaddedFile(const std::filesystem::path& path, PaddedBytes& bytes, std::size_t largest) {
    readPaddedFile(AT_FDCWD, path.c_str(), bytes, largest);
}

PaddedBytes readPaddedFile(int directory, const char* relative, std::size_t largest) {
    PaddedBytes bytes;
    readPaddedFile(directory, relative, bytes, largest);
    return bytes;
}

void readPaddedFile(int directory, const char* relative, PaddedBytes& bytes, std::size_t largest) {
    int fd = ::openat(directory, relative, O_RDONLY | O_CLOEXEC);
    if (fd < 0) throw systemError(errno);
    struct stat info {};
    // Anything but a regular file, or a failed fstat, counts as 0 and relies on the loop's growth.
    std::size_t expected = ::fstat(fd, &info) == 0 && S_ISREG(info.st_mode) ? static_cast<std::size_t>(info.st_size) : 0;
    if (expected > largest) {
        ::close(fd);
        throw systemError(EFBIG);
    }
    bytes.size = 0;
    // From here capacity leaves out the padding, so the loop may fill all of it; the padding is
    // added back before returning or throwing a read error. A buffer of 164 bytes counts as 100.
    bytes.capacity = bytes.capacity >= PaddedBytes::padding ? bytes.capacity - PaddedBytes::padding : 0;
    // One byte more than the file says, so that the read which meets its end needs no larger buffer.
    if (bytes.capacity < expected + 1) {
        // Left uninitialised, as make_unique_for_overwrite would (which libc++ before 16 lacks).
        bytes.data = std::unique_ptr<char[]>(new char[expected + 1 + PaddedBytes::padding]);
        bytes.capacity = expected + 1;
    }
    for (;;) {
        // Grow when the file turns out longer than it said.
        if (bytes.size == bytes.capacity) {
            // A file that reports size 0 starts with at least 1 byte of room; from 1, the next
            // capacity is 4098.
            std::size_t capacity = bytes.capacity * 2 + 4096;
            auto grown = std::unique_ptr<char[]>(new char[capacity + PaddedBytes::padding]);
            if (bytes.size) std::memcpy(grown.get(), bytes.data.get(), bytes.size);
            bytes.data = std::move(grown);
            bytes.capacity = capacity;
        }
        ssize_t n = ::read(fd, bytes.data.get() + bytes.size, bytes.capacity - bytes.size);
        if (n < 0) {
            if (errno == EINTR) continue;
            int err = errno;
            ::close(fd);
            bytes.capacity += PaddedBytes::padding;
            throw systemError(err);
        }
        if (n == 0) break;
        bytes.size += static_cast<std::size_t>(n);
        // Checked again because the size from fstat may be 0 or out of date.
        if (bytes.size > largest) {
            ::close(fd);
            bytes.capacity += PaddedBytes::padding;
            throw systemError(EFBIG);
        }
    }
    ::close(fd);
    bytes.capacity += PaddedBytes::padding;
}

// Walks the path from its first part, so each parent exists before its child is made. An empty
// path creates nothing.
void createPrivateDirectories(const std::filesystem::path& path) {
    std::filesystem::path current;
    for (const auto& part : path) {
        current /= part;
        if (::mkdir(current.c_str(), 0700) == 0) {
            // The umask must not widen or narrow what we ask for.
            if (::chmod(current.c_str(), 0700) != 0) throw systemError(errno);
            continue;
        }
        int err = errno;
        struct stat info {};
        // stat follows symbolic links, so a link to a directory is accepted; an existing file in
        // the way gives ENOTDIR.
        if (err == EEXIST && ::stat(current.c_str(), &info) == 0 && S_ISDIR(info.st_mode)) continue;
        throw systemError(err == EEXIST ? ENOTDIR : err);
    }
}

}  // namespace recorder
