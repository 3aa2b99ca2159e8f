#pragma once

#include <memory>

#include "async/main_loop.h"
#include "capture/applications/desktop_content.h"
#include "capture/capture_source.h"
#include "capture/inputs.h"
#include "capture/permissions.h"
#include "capture/screen/portal_screen.h"

namespace recorder {

enum class SessionKind { x11, wayland };

// The kind of graphical session from its variables: X11 when XDG_SESSION_TYPE says so;
// Wayland when a Wayland display is named, or when the session type says Wayland and no X
// display is named; X11 otherwise. Null stands for unset.
SessionKind sessionKindOf(const char* sessionType, const char* waylandDisplay, const char* display);
SessionKind currentSessionKind();

// The desktop's adapters for one kind of session, chosen once at start-up: what can be
// recorded, the sound, the screen, the microphones and the permissions.
class DesktopAdapters {
public:
    // memory: where a Wayland session's screen-sharing choice is kept between calls; may be null.
    DesktopAdapters(SessionKind kind, MainLoop& loop, ScreenShareMemory* memory = nullptr);
    ~DesktopAdapters();
    DesktopAdapters(const DesktopAdapters&) = delete;
    DesktopAdapters& operator=(const DesktopAdapters&) = delete;

    SessionKind kind() const { return kind_; }
    DesktopContent& desktop();
    MicrophoneList& microphones();
    CaptureSource& capture();
    CapturePermissions& permissions();

private:
    struct Parts;
    SessionKind kind_;
    std::unique_ptr<Parts> parts_;
};

}  // namespace recorder
