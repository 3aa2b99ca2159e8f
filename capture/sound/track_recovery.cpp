/*
 * Brings a track's header into line with its size on disk. The file is opened and its header
 * checked before anything is written; then a header built from the size is compared with the one
 * found and, where they differ, written over it. The samples themselves are not read.
 */
#include "capture/sound/track_recovery.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <limits>

#include "capture/sound/audio_track_writer.h"

namespace recorder {
namespace {

using Header = std::array<std::uint8_t, AudioTrackWriter::headerSize>;

// Every byte of the header but the two sizes is what the writer writes.
bool isOurHeader(const Header& found) {
    const Header expected = AudioTrackWriter::header(0);
    auto same = [&](std::size_t from, std::size_t to) {
        return std::equal(found.begin() + from, found.begin() + to, expected.begin() + from);
    };
    // Bytes 4 to 7 and those from 40 on hold the sizes, which may be stale, so they are not
    // compared.
    return same(0, 4) && same(8, 40);
}

class Descriptor {
public:
    explicit Descriptor(int fd) : fd_(fd) {}
    ~Descriptor() {
        if (fd_ >= 0) ::close(fd_);
    }
    // A copy would close the same descriptor twice.
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    int get() const { return fd_; }

private:
    int fd_;
};

}  // namespace

TrackRecovery recoverTrack(const std::filesystem::path& file) {
    using Outcome = TrackRecovery::Outcome;
    Descriptor fd(::open(file.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW));
    if (fd.get() < 0) return {errno == ENOENT ? Outcome::absent : Outcome::damaged, 0};

    struct stat info{};
    Header found{};
    if (::fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode) ||
        info.st_size < static_cast<off_t>(AudioTrackWriter::headerSize) ||
        ::pread(fd.get(), found.data(), found.size(), 0) != static_cast<ssize_t>(found.size()) || !isOurHeader(found))
        return {Outcome::damaged, 0};

    // A WAV's sizes are 32-bit: a longer file is not one of ours.
    const std::int64_t dataBytes = info.st_size - static_cast<off_t>(AudioTrackWriter::headerSize);
    // The RIFF size field counts the data plus 36 header bytes, and that sum must fit in 32 bits.
    if (dataBytes > std::int64_t{std::numeric_limits<std::uint32_t>::max()} - 36) return {Outcome::damaged, 0};
    const std::int64_t frames = dataBytes / 2;

    const Header counted = AudioTrackWriter::header(frames);
    // With 7 data bytes, frames is 3 and the header may already match, yet the odd byte still has
    // to go.
    if (counted == found && dataBytes % 2 == 0) return {Outcome::intact, frames};
    if (dataBytes % 2 != 0 && ::ftruncate(fd.get(), info.st_size - 1) != 0) return {Outcome::damaged, 0};
    if (::pwrite(fd.get(), counted.data(), counted.size(), 0) != static_cast<ssize_t>(counted.size()))
        return {Outcome::damaged, 0};
    ::fsync(fd.get());
    return {Outcome::repaired, frames};
}

}  // namespace recorder
