#pragma once

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "model/records.h"

namespace recorder {

// The history on disk: one directory per call, named by its id, holding
// "appel.json" and the call's media; "server.json" beside them.
class CallStore {
public:
    // Creates the root (by default "Recorder Vantilmore" in the user's data
    // directory) with private permissions. Throws PlatformError.
    explicit CallStore(std::optional<std::filesystem::path> root = std::nullopt);

    static std::filesystem::path defaultRoot();

    const std::filesystem::path& root() const { return root_; }
    // A call's directory as load() found it (its name may be in lower case, say); a new call's is
    // named by its id in the canonical form.
    std::filesystem::path directory(const Uuid& id) const;
    std::filesystem::path configFile() const { return root_ / "server.json"; }

    void save(const Call& call) const;
    // Every readable call, newest first; unreadable entries are skipped and left as they are.
    std::vector<Call> load() const;
    void saveConfig(const ServerConfig& config) const;
    void remove(const Uuid& id) const;

    // True when the file exists and holds at least one byte.
    static bool hasFile(const std::filesystem::path& path);

private:
    // The directories whose names are not their call's canonical id; shared by the copies of a store.
    struct FoundNames {
        std::mutex mutex;
        std::unordered_map<Uuid, std::string> names;
    };

    std::filesystem::path root_;
    std::shared_ptr<FoundNames> found_ = std::make_shared<FoundNames>();
};

}  // namespace recorder
