#pragma once

#include <xcb/xcb.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "capture/applications/desktop_content.h"

namespace recorder {

// The applications of an X11 desktop, found through their top-level windows:
// the window manager's client list (EWMH), or the root's mapped children when
// no window manager runs. Talks to the server over its own XCB connection, so
// a window that vanishes mid-query is simply skipped.
class X11Desktop final : public DesktopContent {
public:
    struct Window {
        std::uint32_t id = 0;
        std::int32_t pid = 0;
        bool regular = true;
        bool onScreen = false;
        std::int32_t x = 0, y = 0;
        std::uint32_t width = 0, height = 0;
        std::string wmClass;     // the class part of WM_CLASS
        std::string wmInstance;  // the instance part of WM_CLASS
    };

    // Connects to $DISPLAY (or the given display); without a server the desktop is empty.
    explicit X11Desktop(const char* display = nullptr);
    ~X11Desktop() override;
    X11Desktop(const X11Desktop&) = delete;
    X11Desktop& operator=(const X11Desktop&) = delete;

    std::vector<RunningApplication> runningApplications() override;
    ShareableContent shareableContent() override;

    // Top-level client windows in stacking or listing order, with their owner's pid.
    std::vector<Window> windows();

    // The monitors of the desktop, each with its frame on the screen in pixels, as RandR
    // reports them; the whole screen as one monitor where RandR lists none.
    struct Display {
        std::int32_t x = 0, y = 0;
        std::uint32_t width = 0, height = 0;
        bool operator==(const Display&) const = default;
    };
    std::vector<Display> displays();

private:
    xcb_atom_t atom(const char* name);
    std::optional<std::vector<std::uint32_t>> cardinals(std::uint32_t window, xcb_atom_t property, xcb_atom_t type);
    std::string wmClassOf(std::uint32_t window, std::string* instance);

    xcb_connection_t* connection_ = nullptr;
    xcb_window_t root_ = 0;
};

// The name the desktop shows for an application: its desktop entry's name, or its window class.
std::optional<std::string> applicationName(const std::string& wmClass, const std::string& wmInstance);

}  // namespace recorder
