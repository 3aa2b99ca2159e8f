#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace recorder {

// What the bundle's information file says about the release and its updates:
//   [Recorder Vantilmore]
//   Version=1.2.0
//   UpdateFeed=https://…/feed.json
//   UpdateKey=<base64 Ed25519 public key that signs the archives>
struct BundleInformation {
    std::string version;
    std::optional<std::string> updateFeed;
    std::optional<std::string> updateKey;
};

// An unreadable or missing file reads as an empty information: no version, no updates.
BundleInformation readBundleInformation(const std::filesystem::path& file);

// The information file of a bundle rooted at root.
std::filesystem::path informationFile(const std::filesystem::path& bundleRoot);

}  // namespace recorder
