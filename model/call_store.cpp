#include "model/call_store.h"

#include <dirent.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <memory>
#include <thread>

#include "model/atomic_file.h"
#include "model/errors.h"
#include "model/records_json.h"
#include "model/trash.h"

namespace recorder {
namespace {

constexpr std::uintmax_t maxCallFileBytes = 64u << 20;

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

std::filesystem::path CallStore::directory(const Uuid& id) const {
    std::lock_guard lock(found_->mutex);
    auto it = found_->names.find(id);
    return root_ / (it == found_->names.end() ? id.text() : it->second);
}

void CallStore::save(const Call& call) const {
    auto dir = directory(call.id);
    createPrivateDirectories(dir);
    writeAtomically(dir / "appel.json", encode(call), 0600);
}

std::vector<Call> CallStore::load() const {
    std::unique_ptr<DIR, int (*)(DIR*)> listing(::opendir(root_.c_str()), &::closedir);
    if (!listing) throw systemError(errno);
    std::vector<std::string> names;
    while (const dirent* entry = ::readdir(listing.get())) names.emplace_back(entry->d_name);
    // The files are opened from the listing's directory, without walking the root's path again.
    const int root = ::dirfd(listing.get());

    std::erase_if(names, [](const std::string& name) { return !Uuid::parse(name); });

    // Parsing dominates a long history's load: spread it over the cores, each
    // worker filling its own slots so the listing order is kept.
    std::vector<std::optional<Call>> slots(names.size());
    auto readSlice = [&](std::size_t first, std::size_t step) {
        for (std::size_t i = first; i < names.size(); i += step) {
            try {
                const std::string file = names[i] + "/appel.json";
                // Parsing takes several times a file's size in memory: a huge file would end the
                // process at every start. A real call's file stays far below the limit. Each file
                // keeps its own bytes: its transcript and insights are read from them later.
                PaddedBytes bytes = readPaddedFile(root, file.c_str(), maxCallFileBytes);
                slots[i].emplace(decodeStoredCall(std::move(bytes.data), bytes.size, bytes.capacity));
            } catch (const std::exception&) {
                // An unreadable call stays on disk untouched and out of the history.
            }
        }
    };
    std::size_t workers = std::clamp<std::size_t>(std::thread::hardware_concurrency(), 1, 8);
    if (names.size() < 64) workers = 1;
    std::vector<std::thread> helpers;
    for (std::size_t w = 1; w < workers; ++w) helpers.emplace_back(readSlice, w, workers);
    readSlice(0, workers);
    for (auto& helper : helpers) helper.join();

    std::unordered_map<Uuid, std::string> found;
    for (std::size_t i = 0; i < slots.size(); ++i)
        // Names are case-sensitive: later paths must lead to this very directory.
        if (slots[i] && names[i] != slots[i]->id.text()) found.emplace(slots[i]->id, names[i]);
    {
        std::lock_guard lock(found_->mutex);
        found_->names = std::move(found);
    }

    // Sorting the positions moves each call once instead of at every step of the sort.
    std::vector<std::size_t> order;
    order.reserve(slots.size());
    for (std::size_t i = 0; i < slots.size(); ++i)
        if (slots[i]) order.push_back(i);
    std::stable_sort(order.begin(), order.end(),
                     [&](std::size_t a, std::size_t b) { return slots[a]->startedAt > slots[b]->startedAt; });
    std::vector<Call> calls;
    calls.reserve(order.size());
    for (std::size_t i : order) calls.push_back(std::move(*slots[i]));
    return calls;
}

void CallStore::saveConfig(const ServerConfig& config) const {
    config.address();
    // The token is a secret: the file is private before it takes the old one's place.
    writeAtomically(configFile(), encode(config), 0600);
}

void CallStore::remove(const Uuid& id) const {
    moveToTrash(directory(id));
    std::lock_guard lock(found_->mutex);
    found_->names.erase(id);
}

bool CallStore::hasFile(const std::filesystem::path& path) {
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode) && info.st_size > 0;
}

}  // namespace recorder
