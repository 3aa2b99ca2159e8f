// Which processes are the recorder's own, with a real WebKit view in this process (its web
// processes are this process's children) and a program this process starts, as the tests'
// calling applications are started.
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <thread>

#include "capture/applications/proc_processes.h"
#include "capture/applications/x11_desktop.h"

namespace recorder {
namespace {

using namespace std::chrono_literals;

// This process's descendants whose program's name starts so.
std::vector<std::int32_t> descendantsRunning(const std::string& prefix) {
    std::vector<std::int32_t> found;
    const auto self = static_cast<std::int32_t>(::getpid());
    for (auto pid : runningProcesses())
        if (pid != self && isSameOrDescendant(pid, self) && programOf(pid).starts_with(prefix)) found.push_back(pid);
    return found;
}

TEST(RecorderProcesses, TheWebProcessesOfItsViewsAreTheRecordersAndNothingElseItStarts) {
    if (!gtk_init_check(nullptr, nullptr)) GTEST_SKIP() << "No X display: run under scripts/with-services.sh";
    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    GtkWidget* view = webkit_web_view_new();
    gtk_container_add(GTK_CONTAINER(window), view);
    gtk_widget_show_all(window);
    bool loaded = false;
    g_signal_connect(view, "load-changed", G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent event, gpointer data) {
                         if (event == WEBKIT_LOAD_FINISHED) *static_cast<bool*>(data) = true;
                     }),
                     &loaded);
    webkit_web_view_load_html(WEBKIT_WEB_VIEW(view), "<body style='background:#0a0'>Appel</body>", nullptr);
    for (int i = 0; i < 300 && !loaded; ++i) {
        while (g_main_context_iteration(nullptr, FALSE)) {}
        std::this_thread::sleep_for(20ms);
    }
    ASSERT_TRUE(loaded);

    const auto webProcesses = descendantsRunning("WebKitWebProcess");
    ASSERT_FALSE(webProcesses.empty());
    for (auto pid : webProcesses) EXPECT_TRUE(isRecorderProcess(pid)) << pid;
    EXPECT_TRUE(isRecorderProcess(static_cast<std::int32_t>(::getpid())));
    // Whatever windows the web processes show, the X11 list marks them as the recorder's.
    for (const auto& app : X11Desktop().runningApplications())
        if (std::find(webProcesses.begin(), webProcesses.end(), app.pid) != webProcesses.end()) {
            EXPECT_TRUE(app.isRecorder) << app.pid;
        }

    // A program the recorder starts (the tests' calling applications, a file's opener) is not its own.
    pid_t other = ::fork();
    if (other == 0) {
        ::execlp("sleep", "sleep", "30", static_cast<char*>(nullptr));
        ::_exit(127);
    }
    for (int i = 0; i < 100 && programOf(other) != "sleep"; ++i) std::this_thread::sleep_for(10ms);
    EXPECT_FALSE(isRecorderProcess(other));
    ::kill(other, SIGKILL);
    ::waitpid(other, nullptr, 0);

    gtk_widget_destroy(window);
}

}  // namespace
}  // namespace recorder
