#pragma once

#include <filesystem>

namespace recorder {

// The installed application: <root>/bin/recorder-vantilmore, its resources in
// <root>/share/recorder-vantilmore, its icons in <root>/share/icons. The build tree has the same layout.
struct Bundle {
    std::filesystem::path root;

    // The bundle of the running executable.
    static Bundle current();

    std::filesystem::path resources() const { return root / "share" / "recorder-vantilmore"; }
    // The application's icons, laid out as an icon theme directory (hicolor/…).
    std::filesystem::path icons() const { return root / "share" / "icons"; }
    // The directory that holds the bundle: the local server leaves its files there.
    std::filesystem::path beside() const { return root.parent_path(); }
};

}  // namespace recorder
