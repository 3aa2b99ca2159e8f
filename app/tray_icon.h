#pragma once

#include <gtk/gtk.h>

#include <filesystem>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "app/recorder_menu.h"

typedef struct _AppIndicator AppIndicator;

namespace recorder {

// The status-notifier icon with its menu (libayatana-appindicator), shown by
// GNOME, KDE and most panels; it lives as long as the application.
class TrayIcon {
public:
    // iconTheme: the directory that holds the icon themes the tray's icon names are looked up in.
    explicit TrayIcon(const std::filesystem::path& iconTheme);
    ~TrayIcon();
    TrayIcon(const TrayIcon&) = delete;
    TrayIcon& operator=(const TrayIcon&) = delete;

    // Unchanged icon and entries keep the menu as it is: a panel that shows it, or is about to
    // send a choice from it, keeps entries that still exist.
    void show(const std::string& iconName, const std::vector<MenuItem>& items);

private:
    AppIndicator* indicator_ = nullptr;
    std::string shownIcon_;
    std::vector<std::pair<std::string, bool>> shownEntries_;  // title, enabled
};

}  // namespace recorder
