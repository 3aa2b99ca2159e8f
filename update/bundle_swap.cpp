/*
 * Decides whether a directory can be replaced as a whole, and does the replacement through a
 * staging directory created beside it. The constructor makes the staging, callers fill it, swapIn
 * exchanges the two trees, and the destructor deletes what the staging then holds, which after a
 * swap is the previous release.
 */
#include "update/bundle_swap.h"

#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <cerrno>
#include <set>
#include <string>

#include "model/errors.h"

namespace recorder {
namespace {

std::set<std::string> entries(const std::filesystem::path& directory) {
    std::set<std::string> names;
    std::error_code error;
    for (std::filesystem::directory_iterator it(directory, error), end; !error && it != end; it.increment(error))
        names.insert(it->path().filename().string());
    return names;
}

bool within(const std::set<std::string>& names, const std::set<std::string>& allowed) {
    for (const auto& name : names)
        if (!allowed.count(name)) return false;
    return true;
}

}  // namespace

bool isOwnBundle(const std::filesystem::path& root) {
    return within(entries(root), {"bin", "share"}) && entries(root / "bin") == std::set<std::string>{"recorder-vantilmore"} &&
           within(entries(root / "share"), {"recorder-vantilmore", "applications", "icons"});
}

BundleStaging::BundleStaging(const std::filesystem::path& bundleRoot) : root_(bundleRoot.lexically_normal()) {
    // A trailing slash leaves no file name: /opt/app/ becomes /opt/app, so the staging is
    // /opt/.app.update-XXXXXX and not a directory inside the bundle.
    if (!root_.has_filename()) root_ = root_.parent_path();
    std::string pattern = (root_.parent_path() / ("." + root_.filename().string() + ".update-XXXXXX")).string();
    if (!::mkdtemp(pattern.data())) throw systemError(errno);
    directory_ = pattern;
    if (::mkdir(bundle().c_str(), 0700) != 0) {
        // Saved first because remove_all may change errno. The cleanup is done by hand since a
        // constructor that throws gets no destructor call.
        int error = errno;
        std::filesystem::remove_all(directory_);
        throw systemError(error);
    }
}

BundleStaging::~BundleStaging() {
    std::error_code ignored;
    std::filesystem::remove_all(directory_, ignored);
}

void BundleStaging::swapIn() {
    // The new bundle opens to others as the one it replaces did.
    struct stat current {};
    if (::stat(root_.c_str(), &current) != 0 || ::chmod(bundle().c_str(), current.st_mode & 07777) != 0)
        throw systemError(errno);
    // The exchange needs both paths to exist on one file system; afterwards bundle() names the old
    // release.
    if (::renameat2(AT_FDCWD, bundle().c_str(), AT_FDCWD, root_.c_str(), RENAME_EXCHANGE) != 0) throw systemError(errno);
}

}  // namespace recorder
