#pragma once

#include <map>
#include <mutex>

#include "capture/applications/desktop_content.h"
#include "capture/applications/pulse_clients.h"

namespace recorder {

// The applications of a Wayland session, where no interface lists other programs' windows:
// the processes the desktop launched as applications (their systemd scope names the desktop
// entry), and the programs that play or record sound. A process started by another listed
// one is that one's helper, as on X11; the recorder's own processes are never listed.
// A program outside any launch is the application at the top of its process tree, below the
// session; it keeps its entry while it runs, between the passes of its helpers' sound.
// Windows are unknown here; the displays are the screen capture's business.
class WaylandDesktop final : public DesktopContent {
public:
    explicit WaylandDesktop(SoundClientList& sound) : sound_(sound) {}

    std::vector<RunningApplication> runningApplications() override;
    ShareableContent shareableContent() override;

private:
    struct Known {
        RunningApplication app;
        std::uint64_t started = 0;  // with the id, the process for good
    };

    SoundClientList& sound_;
    // Listings run off the main loop, the watch's and the capture's at once.
    std::mutex mutex_;
    std::map<std::int32_t, Known> known_;
};

}  // namespace recorder
