/*
 * Watches for two kinds of news and reports each through a callback: a change in the set of
 * running application processes, and the end of one chosen process. The set is read again either
 * shortly after X11 events on the root window or on a timer, and both routes end in compare(),
 * which stays silent when nothing differs from the last known set. The process end comes from a
 * pidfd watched on the GLib main loop, independently of the set. Listings made on a pool thread
 * reach the object through a shared cell that the destructor clears.
 */
#include "app/application_watch.h"

#include <glib-unix.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdlib>

#include <gio/gio.h>

namespace recorder {

namespace {

constexpr guint pollSeconds = 3;

// Collapses the list to distinct process ids: two entries with pid 40 and one with pid 52 give
// {40, 52}, so an extra window of a known process does not look like a change.
std::set<std::int32_t> runningProcesses(ApplicationList& applications) {
    std::set<std::int32_t> pids;
    for (const auto& app : applications.runningApplications()) pids.insert(app.pid);
    return pids;
}

}  // namespace

ApplicationWatch::ApplicationWatch(ApplicationList& applications, bool followWindows,
                                   std::function<void()> onApplicationsChanged,
                                   std::function<void(std::int32_t)> onProcessEnded)
    : applications_(applications),
      onApplicationsChanged_(std::move(onApplicationsChanged)),
      onProcessEnded_(std::move(onProcessEnded)) {
    // In this mode known_ starts empty, so the first listing that finds a process counts as a
    // change.
    if (!followWindows) {
        pollSource_ = g_timeout_add_seconds(
            pollSeconds,
            +[](gpointer data) -> gboolean {
                static_cast<ApplicationWatch*>(data)->poll();
                return G_SOURCE_CONTINUE;
            },
            this);
        return;
    }
    connection_ = xcb_connect(nullptr, nullptr);
    // Without a usable display no desktop source is installed; watchProcess() still works, and the
    // destructor releases the connection.
    if (xcb_connection_has_error(connection_)) return;
    xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(connection_)).data;
    // The window manager's client list changes, or (without one) top-level windows come and go.
    std::uint32_t events = XCB_EVENT_MASK_PROPERTY_CHANGE | XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY;
    xcb_change_window_attributes(connection_, screen->root, XCB_CW_EVENT_MASK, &events);
    xcb_flush(connection_);
    // Read after the events are selected: a window that opens in between is then either in this
    // set or announced by an event.
    known_ = runningProcesses(applications_);
    desktopSource_ = g_unix_fd_add(
        xcb_get_file_descriptor(connection_), G_IO_IN,
        +[](int, GIOCondition, gpointer data) -> gboolean {
            static_cast<ApplicationWatch*>(data)->desktopEvent();
            return G_SOURCE_CONTINUE;
        },
        this);
}

// Clearing the shared cell tells a listing still in flight that nobody is waiting for it. The
// sources go before the descriptors they poll are closed.
ApplicationWatch::~ApplicationWatch() {
    *self_ = nullptr;
    if (pollSource_) g_source_remove(pollSource_);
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
    // The delay runs from the first event and is not restarted: events at 0, 100 and 240 ms lead
    // to one look at 250 ms, and an event at 260 ms starts another delay.
    settleSource_ = g_timeout_add(
        250,
        +[](gpointer data) -> gboolean {
            auto* self = static_cast<ApplicationWatch*>(data);
            // Cleared before comparing, so that the next event can schedule a new look.
            self->settleSource_ = 0;
            self->compareApplications();
            return G_SOURCE_REMOVE;
        },
        this);
}

void ApplicationWatch::compareApplications() { compare(runningProcesses(applications_)); }

// The listing asks the sound server and reads /proc: a thread of GLib's pool does it.
void ApplicationWatch::poll() {
    // A listing slower than the timer must not pile up: ticks are skipped until the previous
    // result is back on the main loop.
    if (polling_) return;
    polling_ = true;
    struct Listing {
        std::shared_ptr<ApplicationWatch*> watch;
        ApplicationList* applications;
        std::set<std::int32_t> pids;
    };
    GTask* task = g_task_new(
        nullptr, nullptr,
        +[](GObject*, GAsyncResult* result, gpointer) {
            auto* listing = static_cast<Listing*>(g_task_get_task_data(G_TASK(result)));
            if (ApplicationWatch* self = *listing->watch) {
                self->polling_ = false;
                self->compare(std::move(listing->pids));
            }
        },
        nullptr);
    // The task owns the listing and deletes it when it is finalised. The copy of self_ keeps the
    // cell alive even after the watch is gone.
    g_task_set_task_data(task, new Listing{self_, &applications_, {}},
                         +[](gpointer data) { delete static_cast<Listing*>(data); });
    g_task_run_in_thread(task, +[](GTask* task, gpointer, gpointer data, GCancellable*) {
        auto* listing = static_cast<Listing*>(data);
        listing->pids = runningProcesses(*listing->applications);
        g_task_return_boolean(task, TRUE);
    });
    // The running task holds its own reference, so dropping this one does not end it early.
    g_object_unref(task);
}

void ApplicationWatch::compare(std::set<std::int32_t> now) {
    if (now == known_) return;
    // Stored before the callback, which may therefore cause another comparison without reporting
    // the same change twice.
    known_ = std::move(now);
    onApplicationsChanged_();
}

void ApplicationWatch::watchProcess(std::int32_t pid) {
    // The source must go before its descriptor is closed, or the loop would poll a number that may
    // already belong to another file.
    if (processSource_) g_source_remove(processSource_);
    processSource_ = 0;
    if (pidfd_ >= 0) ::close(pidfd_);
    pidfd_ = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    watched_ = pid;
    // The call fails when the process is already gone or the kernel has no pidfds; no end is then
    // reported for this pid.
    if (pidfd_ < 0) return;
    // A pidfd becomes readable when its process ends.
    processSource_ = g_unix_fd_add(
        pidfd_, G_IO_IN,
        +[](int, GIOCondition, gpointer data) -> gboolean {
            auto* self = static_cast<ApplicationWatch*>(data);
            // The state is reset before the callback runs, so the callback can call watchProcess()
            // again; returning G_SOURCE_REMOVE then drops only this finished source.
            self->processSource_ = 0;
            ::close(self->pidfd_);
            self->pidfd_ = -1;
            self->onProcessEnded_(self->watched_);
            return G_SOURCE_REMOVE;
        },
        this);
}

}  // namespace recorder
