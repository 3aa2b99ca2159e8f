#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace recorder {

// An upload body kept in an unnamed private file of the temporary directory,
// never in memory: it has no name on disk, so nothing is left behind whatever
// happens to the request or the process. Throws PlatformError.
class ReceivedBody {
public:
    ReceivedBody();
    ~ReceivedBody();
    ReceivedBody(const ReceivedBody&) = delete;
    ReceivedBody& operator=(const ReceivedBody&) = delete;

    void append(const char* data, std::size_t length);
    std::uint64_t size() const { return size_; }
    // The whole body, mapped read-only from the file; valid while this lives.
    std::span<const unsigned char> bytes();
    // Bytes of the mapping read for now: their pages leave memory, to be read
    // from the file again if they are touched again.
    void pagesRead(std::span<const unsigned char> part) const;

private:
    int fd_ = -1;
    std::uint64_t size_ = 0;
    void* mapped_ = nullptr;
};

}  // namespace recorder
