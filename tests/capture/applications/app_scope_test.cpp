/*
 * Feeds whole cgroup texts to appScopeOf and compares the unit, launcher and application id it
 * returns, or the absence of a result when the text names no application launch. Accepted forms
 * come first, then near misses such as slices, other units and an empty text.
 */
#include "capture/applications/app_scope.h"

#include <gtest/gtest.h>

namespace recorder {

TEST(AppScope, TheDesktopsLaunchIsReadFromTheProcessesControlGroup) {
    struct Case {
        const char* cgroup;
        std::optional<AppScope> scope;
    };
    // In the first row the C++ literal's double backslash is a single one in the text. The unit
    // keeps that raw \x2d, while the id has it decoded, so firefox\x2desr becomes firefox-esr; the
    // plain dashes set off gnome and 4242. With further plain dashes, as in
    // app-gnome-x-y-z-12.scope, no result is expected. An application unit on the cpu controller's
    // line does not count either.
    const Case cases[] = {
        // GNOME Shell's launch, an escaped '-' in the application's id.
        {"0::/user.slice/user-1000.slice/user@1000.service/app.slice/app-gnome-firefox\\x2desr-4242.scope\n",
         AppScope{"app-gnome-firefox\\x2desr-4242.scope", "gnome", "firefox-esr"}},
        // KDE names no launcher; Flatpak's launcher is flatpak.
        {"0::/user.slice/user-1000.slice/user@1000.service/app.slice/app-org.kde.dolphin-8c1a.scope",
         AppScope{"app-org.kde.dolphin-8c1a.scope", "", "org.kde.dolphin"}},
        {"0::/user.slice/user-1000.slice/user@1000.service/app.slice/app-flatpak-com.discordapp.Discord-77.scope",
         AppScope{"app-flatpak-com.discordapp.Discord-77.scope", "flatpak", "com.discordapp.Discord"}},
        // A service, with and without its instance.
        {"0::/user.slice/user-1000.slice/user@1000.service/app.slice/app-gnome-org.gnome.Evolution@2f.service",
         AppScope{"app-gnome-org.gnome.Evolution@2f.service", "gnome", "org.gnome.Evolution"}},
        {"0::/user.slice/user-1000.slice/user@1000.service/app.slice/app-org.kde.kalendarac.service",
         AppScope{"app-org.kde.kalendarac.service", "", "org.kde.kalendarac"}},
        // A group the application made inside its scope.
        {"0::/user.slice/user-1000.slice/user@1000.service/app.slice/app-gnome-code-99.scope/worker",
         AppScope{"app-gnome-code-99.scope", "gnome", "code"}},
        // The systemd line beside the legacy controllers' ones.
        {"12:cpu,cpuacct:/user.slice\n1:name=systemd:/user.slice/user-1000.slice/user@1000.service/app.slice/"
         "app-gnome-org.gnome.Nautilus-31.scope\n0::/",
         AppScope{"app-gnome-org.gnome.Nautilus-31.scope", "gnome", "org.gnome.Nautilus"}},
        // Not an application's launch.
        {"0::/user.slice/user-1000.slice/user@1000.service/app.slice/app-gnome\\x2dsession\\x2dmanager.slice", {}},
        {"0::/user.slice/user-1000.slice/user@1000.service/app.slice/vte-spawn-5d2e.scope", {}},
        {"0::/user.slice/user-1000.slice/user@1000.service/session.slice/pipewire.service", {}},
        {"0::/user.slice/user-1000.slice/session-2.scope", {}},
        {"0::/user.slice/user-1000.slice/user@1000.service/app.slice/app-gnome-x-y-z-12.scope", {}},
        {"0::/", {}},
        {"12:cpu,cpuacct:/user.slice/app-gnome-firefox-1.scope", {}},
        {"", {}},
    };
    // Comparing optionals checks presence as well as content, so a scope found where none is
    // expected fails too.
    for (const auto& c : cases) EXPECT_EQ(appScopeOf(c.cgroup), c.scope) << c.cgroup;
}

}  // namespace recorder
