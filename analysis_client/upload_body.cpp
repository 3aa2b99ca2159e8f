// The upload body of a transcription, written by Backend::payload.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <algorithm>
#include <memory>

#include "analysis_client/backend.h"
#include "model/atomic_file.h"
#include "model/errors.h"

namespace recorder {
namespace {

constexpr const char* noTrack = "Aucune piste audio disponible pour la transcription.";
constexpr const char* tooLarge = "L’audio dépasse la taille acceptée par le serveur.";
constexpr const char* notPrepared = "Impossible de préparer les pistes audio.";

struct Descriptor {
    int fd = -1;
    ~Descriptor() {
        if (fd >= 0) ::close(fd);
    }
};

// A track's size, 0 when it is missing or not a regular file.
std::uintmax_t trackSize(const std::filesystem::path& path) {
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0) {
        if (errno == ENOENT || errno == ENOTDIR) return 0;
        throw systemError(errno);
    }
    return S_ISREG(info.st_mode) ? static_cast<std::uintmax_t>(info.st_size) : 0;
}

// Copies exactly `size` bytes, so the closer's length written in front stays
// true even if a track grew after it was measured. Plain reads and writes
// through one 256 KiB buffer: the body's 4-byte header leaves the tracks
// unaligned in it, where in-kernel copies measured slower than this.
void copyTrack(const std::filesystem::path& path, std::uintmax_t size, int out, char* buffer) {
    Descriptor in{::open(path.c_str(), O_RDONLY | O_CLOEXEC)};
    if (in.fd < 0) throw systemError(errno);
    ::posix_fadvise(in.fd, 0, 0, POSIX_FADV_SEQUENTIAL);
    while (size > 0) {
        auto chunk = static_cast<std::size_t>(std::min<std::uintmax_t>(size, Backend::copyChunkBytes));
        ssize_t n = ::read(in.fd, buffer, chunk);
        if (n < 0) {
            if (errno == EINTR) continue;
            throw systemError(errno);
        }
        // The track shrank since it was measured: the body would not match its header.
        if (n == 0) throw RecorderError(notPrepared);
        writeFully(out, buffer, static_cast<std::size_t>(n));
        size -= static_cast<std::uintmax_t>(n);
    }
}

}  // namespace

void Backend::payload(const std::vector<std::filesystem::path>& files, const std::filesystem::path& to) {
    if (files.empty()) throw RecorderError(noTrack);
    std::vector<std::uintmax_t> sizes;
    for (const auto& file : files) sizes.push_back(trackSize(file));
    if (files.size() != 2) throw RecorderError(noTrack);
    // Each size is below the limit, so the sum cannot wrap.
    for (auto size : sizes)
        if (size > maxUploadBytes) throw RecorderError(tooLarge);
    std::uintmax_t total = sizes[0] + sizes[1];
    if (total == 0) throw RecorderError(noTrack);
    if (4 + total > maxUploadBytes) throw RecorderError(tooLarge);

    // A fresh file, never one planted under this name in the shared temporary directory.
    if (::unlink(to.c_str()) != 0 && errno != ENOENT) throw RecorderError(notPrepared);
    Descriptor out{::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600)};
    if (out.fd < 0 || ::fchmod(out.fd, 0600) != 0) throw RecorderError(notPrepared);

    auto closerSize = static_cast<std::uint32_t>(sizes[0]);
    const std::array<char, 4> header{static_cast<char>(closerSize >> 24), static_cast<char>(closerSize >> 16),
                                     static_cast<char>(closerSize >> 8), static_cast<char>(closerSize)};
    writeFully(out.fd, header.data(), header.size());
    auto buffer = std::make_unique<char[]>(copyChunkBytes);
    for (std::size_t i = 0; i < files.size(); ++i)
        if (sizes[i] > 0) copyTrack(files[i], sizes[i], out.fd, buffer.get());
}

}  // namespace recorder
