#include "model/call_store.h"

#include <dirent.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>

#include "model/atomic_file.h"
#include "model/errors.h"
#include "model/records_json.h"
#include "model/trash.h"

namespace recorder {
namespace {

std::filesystem::path userDataDirectory() {
    if (const char* data = std::getenv("XDG_DATA_HOME"); data && *data == '/') return data;
    const char* home = std::getenv("HOME");
    if (!home || *home != '/') {
        const passwd* entry = ::getpwuid(::getuid());
        home = entry ? entry->pw_dir : nullptr;
    }
    if (!home || *home != '/') throw PlatformError("Dossier de données de l’utilisateur introuvable.");
    return std::filesystem::path(home) / ".local" / "share";
}

}  // namespace

std::filesystem::path CallStore::defaultRoot() { return userDataDirectory() / "Recorder Vantilmore"; }

CallStore::CallStore(std::optional<std::filesystem::path> root) : root_(root ? *root : defaultRoot()) {
    createPrivateDirectories(root_);
}

void CallStore::save(const Call& call) const {
    auto dir = directory(call.id);
    createPrivateDirectories(dir);
    writeAtomically(dir / "appel.json", encode(call), 0600);
}

std::vector<Call> CallStore::load() const {
    DIR* listing = ::opendir(root_.c_str());
    if (!listing) throw systemError(errno);
    std::vector<std::string> names;
    while (const dirent* entry = ::readdir(listing)) names.emplace_back(entry->d_name);
    ::closedir(listing);

    std::vector<Call> calls;
    for (const auto& name : names) {
        if (!Uuid::parse(name)) continue;
        try {
            calls.push_back(decode<Call>(readFile(root_ / name / "appel.json")));
        } catch (const std::exception&) {
            // An unreadable call stays on disk untouched and out of the history.
        }
    }
    std::stable_sort(calls.begin(), calls.end(),
                     [](const Call& a, const Call& b) { return a.startedAt > b.startedAt; });
    return calls;
}

void CallStore::saveConfig(const ServerConfig& config) const {
    config.address();
    // The token is a secret: the file is private before it takes the old one's place.
    writeAtomically(configFile(), encode(config), 0600);
}

void CallStore::remove(const Uuid& id) const { moveToTrash(directory(id)); }

bool CallStore::hasFile(const std::filesystem::path& path) {
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode) && info.st_size > 0;
}

}  // namespace recorder
