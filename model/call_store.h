#pragma once

#include <filesystem>
#include <optional>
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
    std::filesystem::path directory(const Uuid& id) const { return root_ / id.text(); }
    std::filesystem::path configFile() const { return root_ / "server.json"; }

    void save(const Call& call) const;
    // Every readable call, newest first; unreadable entries are skipped and left as they are.
    std::vector<Call> load() const;
    void saveConfig(const ServerConfig& config) const;
    void remove(const Uuid& id) const;

    // True when the file exists and holds at least one byte.
    static bool hasFile(const std::filesystem::path& path);

private:
    std::filesystem::path root_;
};

}  // namespace recorder
