#include "capture/desktop_adapters.h"

#include <gtest/gtest.h>

namespace recorder {

TEST(DesktopAdapters, TheSessionKindComesFromTheSessionsVariables) {
    struct Case {
        const char* type;
        const char* wayland;
        const char* display;
        SessionKind kind;
    };
    const Case cases[] = {
        {"wayland", "wayland-0", ":0", SessionKind::wayland},  // GNOME or KDE, XWayland beside
        {"wayland", nullptr, nullptr, SessionKind::wayland},   // the display's name left to the default
        {"wayland", nullptr, ":0", SessionKind::x11},          // only an X display to talk to
        {"wayland", "", ":0", SessionKind::x11},
        {"x11", "wayland-0", ":0", SessionKind::x11},          // a Wayland compositor nested in X
        {"x11", nullptr, ":0", SessionKind::x11},
        {nullptr, "wayland-1", nullptr, SessionKind::wayland},  // a session manager that sets no type
        {"tty", "wayland-0", nullptr, SessionKind::wayland},
        {nullptr, nullptr, ":1", SessionKind::x11},
        {nullptr, nullptr, nullptr, SessionKind::x11},
    };
    for (const auto& c : cases)
        EXPECT_EQ(sessionKindOf(c.type, c.wayland, c.display), c.kind)
            << (c.type ? c.type : "-") << " " << (c.wayland ? c.wayland : "-") << " " << (c.display ? c.display : "-");
}

}  // namespace recorder
