#include "app/application_watch.h"

#include <glib-unix.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdlib>

#include "capture/x11_desktop.h"

namespace recorder {

namespace {
std::set<std::int32_t> runningProcesses() {
    std::set<std::int32_t> pids;
    for (const auto& app : X11Desktop().runningApplications()) pids.insert(app.pid);
    return pids;
}
}  // namespace

ApplicationWatch::ApplicationWatch(std::function<void()> onApplicationsChanged,
                                   std::function<void(std::int32_t)> onProcessEnded)
    : onApplicationsChanged_(std::move(onApplicationsChanged)), onProcessEnded_(std::move(onProcessEnded)) {
    connection_ = xcb_connect(nullptr, nullptr);
    if (xcb_connection_has_error(connection_)) return;
    xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(connection_)).data;
    // The window manager's client list changes, or (without one) top-level windows come and go.
    std::uint32_t events = XCB_EVENT_MASK_PROPERTY_CHANGE | XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY;
    xcb_change_window_attributes(connection_, screen->root, XCB_CW_EVENT_MASK, &events);
    xcb_flush(connection_);
    known_ = runningProcesses();
    desktopSource_ = g_unix_fd_add(
        xcb_get_file_descriptor(connection_), G_IO_IN,
        +[](int, GIOCondition, gpointer data) -> gboolean {
            static_cast<ApplicationWatch*>(data)->desktopEvent();
            return G_SOURCE_CONTINUE;
        },
        this);
}

ApplicationWatch::~ApplicationWatch() {
    if (desktopSource_) g_source_remove(desktopSource_);
    if (settleSource_) g_source_remove(settleSource_);
    if (processSource_) g_source_remove(processSource_);
    if (pidfd_ >= 0) ::close(pidfd_);
    if (connection_) xcb_disconnect(connection_);
}

void ApplicationWatch::desktopEvent() {
    while (xcb_generic_event_t* event = xcb_poll_for_event(connection_)) std::free(event);
    // A launch maps several windows at once: look once things have settled.
    if (settleSource_) return;
    settleSource_ = g_timeout_add(
        250,
        +[](gpointer data) -> gboolean {
            auto* self = static_cast<ApplicationWatch*>(data);
            self->settleSource_ = 0;
            self->compareApplications();
            return G_SOURCE_REMOVE;
        },
        this);
}

void ApplicationWatch::compareApplications() {
    auto now = runningProcesses();
    if (now == known_) return;
    known_ = std::move(now);
    onApplicationsChanged_();
}

void ApplicationWatch::watchProcess(std::int32_t pid) {
    if (processSource_) g_source_remove(processSource_);
    processSource_ = 0;
    if (pidfd_ >= 0) ::close(pidfd_);
    pidfd_ = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    watched_ = pid;
    if (pidfd_ < 0) return;
    // A pidfd becomes readable when its process ends.
    processSource_ = g_unix_fd_add(
        pidfd_, G_IO_IN,
        +[](int, GIOCondition, gpointer data) -> gboolean {
            auto* self = static_cast<ApplicationWatch*>(data);
            self->processSource_ = 0;
            ::close(self->pidfd_);
            self->pidfd_ = -1;
            self->onProcessEnded_(self->watched_);
            return G_SOURCE_REMOVE;
        },
        this);
}

}  // namespace recorder
