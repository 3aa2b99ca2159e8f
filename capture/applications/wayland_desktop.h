#pragma once

#include "capture/applications/desktop_content.h"
#include "capture/applications/pulse_clients.h"

namespace recorder {

// The applications of a Wayland session, where no interface lists other programs' windows:
// the processes the desktop launched as applications (their systemd scope names the desktop
// entry), and the programs that play or record sound. A process started by another listed
// one is that one's helper, as on X11; the recorder's own processes are never listed.
// Windows are unknown here; the displays are the screen capture's business.
class WaylandDesktop final : public DesktopContent {
public:
    explicit WaylandDesktop(SoundClientList& sound) : sound_(sound) {}

    std::vector<RunningApplication> runningApplications() override;
    ShareableContent shareableContent() override;

private:
    SoundClientList& sound_;
};

}  // namespace recorder
