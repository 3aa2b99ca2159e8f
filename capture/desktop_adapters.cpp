#include "capture/desktop_adapters.h"

#include <cstdlib>
#include <string_view>

#include "capture/applications/pulse_clients.h"
#include "capture/applications/wayland_desktop.h"
#include "capture/applications/x11_desktop.h"
#include "capture/desktop_capture.h"
#include "capture/screen/gst_movie.h"
#include "capture/sound/pipewire_sound.h"
#include "capture/sound/pulse_microphones.h"
#include "capture/sound/pulse_sound.h"
#include "capture/x11_permissions.h"

namespace recorder {

SessionKind sessionKindOf(const char* sessionType, const char* waylandDisplay, const char* display) {
    const std::string_view type = sessionType ? sessionType : "";
    // A variable that is set but empty counts as unset, for both displays.
    const bool wayland = waylandDisplay && *waylandDisplay;
    const bool x11 = display && *display;
    if (type == "x11") return SessionKind::x11;
    // Wins over a named X display: type "tty" with "wayland-0" and ":0" gives Wayland, while type
    // "x11" has already returned.
    if (wayland) return SessionKind::wayland;
    // A Wayland session whose display is not named, unless an X display is (XWayland alone).
    if (type == "wayland") return x11 ? SessionKind::x11 : SessionKind::wayland;
    return SessionKind::x11;
}

SessionKind currentSessionKind() {
    return sessionKindOf(std::getenv("XDG_SESSION_TYPE"), std::getenv("WAYLAND_DISPLAY"), std::getenv("DISPLAY"));
}

// Members go in reverse order, so the capture source is destroyed before the desktop, sound and
// screen it refers to. The sound clients stay null on X11.
struct DesktopAdapters::Parts {
    std::unique_ptr<SoundClientList> soundClients;
    std::unique_ptr<DesktopContent> desktop;
    std::unique_ptr<SoundCapture> sound;
    std::unique_ptr<ScreenCapture> screen;
    std::unique_ptr<MicrophoneList> microphones;
    std::unique_ptr<CapturePermissions> permissions;
    std::unique_ptr<CaptureSource> capture;
};

DesktopAdapters::DesktopAdapters(SessionKind kind, MainLoop& loop, ScreenShareMemory* memory)
    : kind_(kind), parts_(std::make_unique<Parts>()) {
    auto& parts = *parts_;
    // PipeWire's own streams where it is the sound server: its Pulse server's monitor streams lose
    // sounds that start together and misplace a moved stream's.
    if (pulseServerIsPipeWire() && PipeWireSound::reachable()) parts.sound = std::make_unique<PipeWireSound>();
    else parts.sound = std::make_unique<PulseSound>();
    parts.microphones = std::make_unique<PulseMicrophones>();
    if (kind == SessionKind::wayland) {
        parts.soundClients = std::make_unique<PulseClients>();
        parts.desktop = std::make_unique<WaylandDesktop>(*parts.soundClients);
        parts.screen = std::make_unique<PortalScreen>(loop, memory);
    } else {
        parts.desktop = std::make_unique<X11Desktop>();
        parts.screen = std::make_unique<XImageScreen>();
    }
    // Neither session asks a per-application consent for the sound; the screen's consent on
    // Wayland is the screen capture's own dialog.
    parts.permissions = std::make_unique<X11Permissions>();
    parts.capture = std::make_unique<DesktopCapture>(loop, *parts.desktop, *parts.sound, *parts.screen);
}

// Defaulted here because Parts is complete only in this source.
DesktopAdapters::~DesktopAdapters() = default;
DesktopContent& DesktopAdapters::desktop() { return *parts_->desktop; }
MicrophoneList& DesktopAdapters::microphones() { return *parts_->microphones; }
CaptureSource& DesktopAdapters::capture() { return *parts_->capture; }
CapturePermissions& DesktopAdapters::permissions() { return *parts_->permissions; }

}  // namespace recorder
