#pragma once

#include <filesystem>

namespace recorder {

// Whether root holds this application and nothing else, so that replacing the
// whole directory replaces only the application: bin/ with the one program,
// share/ with the application's own data. An installation into a shared
// prefix such as /usr/local is not one and is never swapped.
bool isOwnBundle(const std::filesystem::path& root);

// A private directory beside a bundle, on the same file system, where a new
// release is downloaded and unpacked; it goes, with whatever it holds, when
// the staging ends.
class BundleStaging {
public:
    // Throws PlatformError when the directory beside the bundle cannot be written.
    explicit BundleStaging(const std::filesystem::path& bundleRoot);
    ~BundleStaging();
    BundleStaging(const BundleStaging&) = delete;
    BundleStaging& operator=(const BundleStaging&) = delete;

    std::filesystem::path archive() const { return directory_ / "archive"; }
    // The directory that becomes the new bundle; created empty.
    std::filesystem::path bundle() const { return directory_ / "bundle"; }

    // Puts the staged bundle in place of the running one in one step: the
    // bundle directory is exchanged, never half replaced. The previous release
    // then sits in the staging and goes with it. Throws PlatformError.
    void swapIn();

private:
    std::filesystem::path root_;
    std::filesystem::path directory_;
};

}  // namespace recorder
