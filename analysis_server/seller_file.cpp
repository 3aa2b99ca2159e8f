/*
 * Keeps the roster in a file that several processes may change while a server reads it. Changes go
 * through a lock, a fresh read and a whole replacement; current() instead serves a copy in memory,
 * checked against the file's metadata at each call.
 */
#include "analysis_server/seller_file.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "model/atomic_file.h"
#include "model/errors.h"

namespace recorder {

SellerRoster SellerFile::read() const {
    std::error_code missing;
    if (!std::filesystem::exists(path_, missing)) return {};
    try {
        return decodeRoster(readFile(path_));
    } catch (const DecodingError& error) {
        throw RecorderError("Liste des vendeurs illisible dans " + path_.string() + " · " + error.what());
    } catch (const PlatformError& error) {
        throw RecorderError("Liste des vendeurs illisible dans " + path_.string() + " · " + error.what());
    }
}

void SellerFile::write(const SellerRoster& roster) const { writeAtomically(path_, encodeRoster(roster) + "\n", 0600); }

bool SellerFile::change(const std::function<bool(SellerRoster&)>& change) const {
    // The roster file itself is replaced at each change: the lock lies in a file that stays.
    const std::string lockPath = path_.string() + ".verrou";
    const int lock = ::open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (lock < 0) throw systemError(errno);
    struct Unlock {
        int fd;
        // Closing the descriptor releases the lock, on a throw as well.
        ~Unlock() { ::close(fd); }
    } unlock{lock};
    while (::flock(lock, LOCK_EX) != 0)
        if (errno != EINTR) throw systemError(errno);
    // Read only once the lock is held, or another process's change could be overwritten.
    auto roster = read();
    if (!change(roster)) return false;
    write(roster);
    return true;
}

SellerRoster SellerFile::current() {
    std::lock_guard lock(mutex_);
    struct stat info {};
    if (::stat(path_.c_str(), &info) != 0) {
        // Removed: nobody but the local token is let in.
        if (errno == ENOENT) roster_ = {}, read_ = true, size_ = -1;
        return roster_;
    }
    const bool same = read_ && info.st_ino == inode_ && info.st_size == size_ && info.st_mtim.tv_sec == modified_.tv_sec &&
                      info.st_mtim.tv_nsec == modified_.tv_nsec;
    if (same) return roster_;
    try {
        roster_ = read();
        read_ = true;
        // These values were taken before the read: if the file is replaced in between, the next
        // call sees a difference and reads again.
        inode_ = info.st_ino;
        size_ = info.st_size;
        modified_ = info.st_mtim;
    } catch (const RecorderError&) {
    }
    return roster_;
}

}  // namespace recorder
