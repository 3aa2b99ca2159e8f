#pragma once

#include <xcb/xcb.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <set>

#include <glib.h>

#include "capture/inputs.h"

namespace recorder {

// Tells when the desktop's set of applications changes (a window of a new
// process appears, or the last window of one goes), and when one watched
// process ends, whatever became of its windows. With X11 windows to follow, their
// events say when to look; otherwise (Wayland) the list is read every few seconds
// off the main loop.
class ApplicationWatch {
public:
    ApplicationWatch(ApplicationList& applications, bool followWindows, std::function<void()> onApplicationsChanged,
                     std::function<void(std::int32_t)> onProcessEnded);
    ~ApplicationWatch();
    ApplicationWatch(const ApplicationWatch&) = delete;
    ApplicationWatch& operator=(const ApplicationWatch&) = delete;

    // Follows the end of this process; a later call replaces it.
    void watchProcess(std::int32_t pid);

private:
    void desktopEvent();
    void compareApplications();
    void poll();
    void compare(std::set<std::int32_t> now);

    ApplicationList& applications_;
    std::function<void()> onApplicationsChanged_;
    std::function<void(std::int32_t)> onProcessEnded_;
    xcb_connection_t* connection_ = nullptr;
    guint desktopSource_ = 0;
    guint settleSource_ = 0;
    std::set<std::int32_t> known_;
    int pidfd_ = -1;
    std::int32_t watched_ = 0;
    guint processSource_ = 0;
    guint pollSource_ = 0;
    bool polling_ = false;
    // Shared with a listing running off the loop, which reports only while the watch lives.
    std::shared_ptr<ApplicationWatch*> self_ = std::make_shared<ApplicationWatch*>(this);
};

}  // namespace recorder
