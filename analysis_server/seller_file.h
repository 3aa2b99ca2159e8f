#pragma once

#include <sys/types.h>

#include <ctime>
#include <filesystem>
#include <functional>
#include <mutex>

#include "analysis_server/seller_roster.h"

namespace recorder {

// The sellers' roster in its file beside serveur.ini, private to the server's
// user and replaced whole at each change, so that a running server sees a
// seller added or removed by another process at its next request.
class SellerFile {
public:
    explicit SellerFile(std::filesystem::path path) : path_(std::move(path)) {}

    const std::filesystem::path& path() const { return path_; }
    // A missing file is an empty roster. Throws RecorderError naming the file.
    SellerRoster read() const;
    // Atomically, with permissions 0600. Throws PlatformError.
    void write(const SellerRoster& roster) const;
    // Reads, changes and writes the roster (when change returns true) while holding
    // a lock beside the file, so that two changes made at once by two processes
    // both stay. Returns what change returned; throws what read and write throw.
    bool change(const std::function<bool(SellerRoster&)>& change) const;
    // The roster as the file holds it now, read again only when the file changed;
    // a file made unreadable meanwhile leaves the last roster read. Thread-safe.
    SellerRoster current();

private:
    std::filesystem::path path_;
    std::mutex mutex_;
    bool read_ = false;
    ino_t inode_ = 0;
    timespec modified_{};
    off_t size_ = -1;
    SellerRoster roster_;
};

}  // namespace recorder
