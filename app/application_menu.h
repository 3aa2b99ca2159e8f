#pragma once

#include <gtk/gtk.h>

#include <functional>
#include <string>

namespace recorder {

// The window's menu bar: the application menu with "À propos de Recorder Vantilmore",
// the update check where updates exist, and "Quitter" (the application's quit action).
class ApplicationMenu {
public:
    ApplicationMenu(GtkApplication* application, std::string version, bool updatesEnabled,
                    std::function<void()> checkForUpdates);
    ~ApplicationMenu();
    ApplicationMenu(const ApplicationMenu&) = delete;
    ApplicationMenu& operator=(const ApplicationMenu&) = delete;

    // The check is offered only while nothing is recorded or analysed.
    void setCheckEnabled(bool enabled);

private:
    void showAbout();

    GtkApplication* application_;
    std::string version_;
    std::function<void()> checkForUpdates_;
    GSimpleAction* check_ = nullptr;
};

}  // namespace recorder
