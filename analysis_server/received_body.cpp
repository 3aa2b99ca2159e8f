#include "analysis_server/received_body.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <string>

#include "model/atomic_file.h"
#include "model/errors.h"

namespace recorder {

ReceivedBody::ReceivedBody() {
    const auto folder = std::filesystem::temp_directory_path();
    fd_ = ::open(folder.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    if (fd_ < 0) {
        // File systems without unnamed files: a private file, unlinked at once.
        std::string pattern = (folder / "recorder-analysis-XXXXXX").string();
        fd_ = ::mkostemp(pattern.data(), O_CLOEXEC);
        if (fd_ < 0) throw systemError(errno);
        ::unlink(pattern.c_str());
    }
}

ReceivedBody::~ReceivedBody() {
    if (mapped_) ::munmap(mapped_, size_);
    if (fd_ >= 0) ::close(fd_);
}

void ReceivedBody::append(const char* data, std::size_t length) {
    writeFully(fd_, data, length);
    size_ += length;
}

std::span<const unsigned char> ReceivedBody::bytes() {
    if (size_ == 0) return {};
    if (!mapped_) {
        void* mapped = ::mmap(nullptr, size_, PROT_READ, MAP_PRIVATE, fd_, 0);
        if (mapped == MAP_FAILED) throw systemError(errno);
        ::madvise(mapped, size_, MADV_SEQUENTIAL);
        mapped_ = mapped;
    }
    return {static_cast<const unsigned char*>(mapped_), static_cast<std::size_t>(size_)};
}

void ReceivedBody::pagesRead(std::span<const unsigned char> part) const {
    if (!mapped_ || part.empty()) return;
    // Whole pages around the part, never past the mapping: a clean private page
    // of a file comes back from the file when read again, so none is lost.
    static const auto page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
    const auto first = reinterpret_cast<std::uintptr_t>(mapped_);
    const auto last = first + static_cast<std::uintptr_t>(size_);
    const auto from = std::max(first, reinterpret_cast<std::uintptr_t>(part.data()) / page * page);
    const auto to = std::min(last, (reinterpret_cast<std::uintptr_t>(part.data() + part.size()) + page - 1) / page * page);
    if (to > from) ::madvise(reinterpret_cast<void*>(from), to - from, MADV_DONTNEED);
}

}  // namespace recorder
