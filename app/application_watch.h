#pragma once

#include <xcb/xcb.h>

#include <cstdint>
#include <functional>
#include <set>

#include <glib.h>

namespace recorder {

// Tells when the desktop's set of applications changes (a window of a new
// process appears, or the last window of one goes), and when one watched
// process ends, whatever became of its windows.
class ApplicationWatch {
public:
    ApplicationWatch(std::function<void()> onApplicationsChanged, std::function<void(std::int32_t)> onProcessEnded);
    ~ApplicationWatch();
    ApplicationWatch(const ApplicationWatch&) = delete;
    ApplicationWatch& operator=(const ApplicationWatch&) = delete;

    // Follows the end of this process; a later call replaces it.
    void watchProcess(std::int32_t pid);

private:
    void desktopEvent();
    void compareApplications();

    std::function<void()> onApplicationsChanged_;
    std::function<void(std::int32_t)> onProcessEnded_;
    xcb_connection_t* connection_ = nullptr;
    guint desktopSource_ = 0;
    guint settleSource_ = 0;
    std::set<std::int32_t> known_;
    int pidfd_ = -1;
    std::int32_t watched_ = 0;
    guint processSource_ = 0;
};

}  // namespace recorder
