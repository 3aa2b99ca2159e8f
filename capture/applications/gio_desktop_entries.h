#pragma once

#include <optional>
#include <string>

namespace recorder {

// An installed application's desktop entry, found through GDesktopAppInfo.
struct DesktopEntry {
    std::string name;  // as the desktop shows it, in the user's language
    bool shown = true;  // false for entries kept out of menus (background services, say)
};

// By its id, with or without ".desktop"; nothing when no such entry is installed or it has no name.
std::optional<DesktopEntry> desktopEntry(std::string id);

// The entry of an installed application whose command runs this program (the file name of its
// executable); one shown in menus first. Nothing for a shell, which runs everyone's scripts.
std::optional<DesktopEntry> desktopEntryForProgram(const std::string& program);

}  // namespace recorder
