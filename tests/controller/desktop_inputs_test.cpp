// refreshInputs against the real desktop: an X server and a PulseAudio daemon.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <cstdlib>
#include <cstring>
#include <thread>

#include "capture/applications/x11_desktop.h"
#include "capture/sound/pulse_microphones.h"
#include "tests/controller/model_fixture.h"

namespace recorder {
namespace {

using namespace std::chrono_literals;

// A child process that shows one X11 window with the given class, as any application would;
// with a leader, an unmapped class-less window first, as GTK makes.
class WindowProcess {
public:
    explicit WindowProcess(const std::string& wmClass, bool leader = false) {
        // The parent returns from the constructor at once. The child goes on below and ends in
        // pause(), so it does not come back into the test and run it a second time. Its window may
        // not exist yet when the parent goes on, which is why the tests poll for it.
        pid_ = ::fork();
        if (pid_ != 0) return;
        // Opened after the fork, the connection belongs to the child alone, so its windows go when
        // that process dies. A null name takes the display from DISPLAY.
        xcb_connection_t* c = xcb_connect(nullptr, nullptr);
        xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
        auto cookie = xcb_intern_atom(c, 0, 11, "_NET_WM_PID");
        auto* reply = xcb_intern_atom_reply(c, cookie, nullptr);
        std::uint32_t pid = static_cast<std::uint32_t>(::getpid());
        // The leader carries the same process id as the real window but no WM_CLASS, and is
        // created first: a listing that stopped at a process's first window would find no name for
        // it.
        if (leader) {
            xcb_window_t l = xcb_generate_id(c);
            xcb_create_window(c, XCB_COPY_FROM_PARENT, l, screen->root, -100, -100, 1, 1, 0,
                              XCB_WINDOW_CLASS_INPUT_OUTPUT, screen->root_visual, 0, nullptr);
            xcb_change_property(c, XCB_PROP_MODE_REPLACE, l, reply->atom, XCB_ATOM_CARDINAL, 32, 1, &pid);
        }
        xcb_window_t w = xcb_generate_id(c);
        xcb_create_window(c, XCB_COPY_FROM_PARENT, w, screen->root, 10, 10, 320, 240, 0,
                          XCB_WINDOW_CLASS_INPUT_OUTPUT, screen->root_visual, 0, nullptr);
        // WM_CLASS holds two strings, instance then class, each ended by a null that counts in the
        // length: "Zoom Test" gives 13 + 1 + 9 + 1 = 24 bytes. The instance is the same for every
        // WindowProcess, so a name taken from it would fail the tests.
        std::string classes = "whatsapp-test";
        classes.push_back('\0');
        classes += wmClass;
        classes.push_back('\0');
        xcb_change_property(c, XCB_PROP_MODE_REPLACE, w, XCB_ATOM_WM_CLASS, XCB_ATOM_STRING, 8,
                            static_cast<std::uint32_t>(classes.size()), classes.data());
        xcb_change_property(c, XCB_PROP_MODE_REPLACE, w, reply->atom, XCB_ATOM_CARDINAL, 32, 1, &pid);
        xcb_map_window(c, w);
        // xcb buffers its requests: without the flush the child would pause with its window still
        // unsent.
        xcb_flush(c);
        ::pause();
        ::_exit(0);
    }
    // The child sleeps until it is killed; waitpid then reaps it, so no zombie stays behind for
    // the rest of the run.
    ~WindowProcess() {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
    }
    std::int32_t pid() const { return pid_; }

private:
    pid_t pid_;
};

TEST(DesktopInputs, FindsApplicationsByTheirWindowsAndChoosesWhatsApp) {
    if (!std::getenv("DISPLAY")) GTEST_SKIP() << "no X server (DISPLAY is not set)";
    WindowProcess other("Zoom Test");
    WindowProcess whatsapp("WhatsApp Test");
    X11Desktop desktop;

    std::vector<RunningApplication> apps;
    // Searches whatever list `apps` holds at the time of the call. Its iterators do not outlive
    // the next assignment to `apps`, so each use calls it afresh.
    auto find = [&](std::int32_t pid) {
        return std::find_if(apps.begin(), apps.end(), [&](const auto& a) { return a.pid == pid; });
    };
    // Other tests' windows may already be on the display: wait for both of ours.
    for (int i = 0; i < 100; ++i) {
        apps = desktop.runningApplications();
        if (find(whatsapp.pid()) != apps.end() && find(other.pid()) != apps.end()) break;
        std::this_thread::sleep_for(50ms);
    }
    // Fatal, because the next lines dereference what find() returns.
    ASSERT_NE(find(whatsapp.pid()), apps.end());
    EXPECT_EQ(find(whatsapp.pid())->name, "WhatsApp Test") << "named by its window class without a desktop entry";
    EXPECT_TRUE(find(whatsapp.pid())->regular);
    EXPECT_FALSE(find(whatsapp.pid())->isRecorder);

    ManualLoop loop;
    testing::FakePreferences preferences;
    PulseMicrophones microphones;
    testing::ScriptedSource capture;
    testing::FakePermissions permissions;
    testing::FakeOpener opener;
    testing::FakeSavePanel savePanel;
    testing::TempDir dir;
    RecorderModel model({.loop = loop,
                         .preferences = preferences,
                         .applications = desktop,
                         .microphones = microphones,
                         .capture = capture,
                         .permissions = permissions,
                         .opener = opener,
                         .savePanel = savePanel,
                         .bundle = {dir.path()},
                         .storeRoot = dir / "history",
                         .serverLimits = {}});
    EXPECT_EQ(model.targetID(), whatsapp.pid());
    // Other tests' windows may share the display: look at the order of ours.
    auto position = [&](const std::string& name) {
        // The index of a name, or the size of the list when it is absent. Hence the check that
        // Zoom is there: otherwise a WhatsApp at any index would pass as coming before it.
        auto& targets = model.targets();
        return std::find_if(targets.begin(), targets.end(), [&](const auto& t) { return t.name == name; }) -
               targets.begin();
    };
    ASSERT_LT(position("Zoom Test"), static_cast<long>(model.targets().size()));
    EXPECT_LT(position("WhatsApp Test"), position("Zoom Test"));
}

TEST(DesktopInputs, ReadsLatin1WindowClassesAsText) {
    if (!std::getenv("DISPLAY")) GTEST_SKIP() << "no X server (DISPLAY is not set)";
    // In Latin-1 é is the single byte E9, which is not valid UTF-8 here; the expected name has it
    // as the two bytes C3 A9.
    WindowProcess phone("T\xe9l\xe9phone");
    X11Desktop desktop;
    std::optional<std::string> name;
    // Tries for about five seconds. If the window is not found the name stays empty and the
    // comparison below fails.
    for (int i = 0; i < 100 && !name; ++i) {
        for (const auto& app : desktop.runningApplications())
            if (app.pid == phone.pid()) name = app.name;
        if (!name) std::this_thread::sleep_for(50ms);
    }
    EXPECT_EQ(name, "Téléphone");
}

TEST(DesktopInputs, AnApplicationIsNamedByItsFirstWindowWithAClass) {
    if (!std::getenv("DISPLAY")) GTEST_SKIP() << "no X server (DISPLAY is not set)";
    WindowProcess gtkLike("WhatsApp Leader Test", true);
    X11Desktop desktop;
    std::optional<std::string> name;
    for (int i = 0; i < 100 && !name; ++i) {
        for (const auto& app : desktop.runningApplications())
            if (app.pid == gtkLike.pid()) name = app.name;
        if (!name) std::this_thread::sleep_for(50ms);
    }
    EXPECT_EQ(name, "WhatsApp Leader Test") << "the class-less leader window does not hide the application";
}

TEST(DesktopInputs, ListsInputSourcesButNotMonitors) {
    if (!std::getenv("PULSE_SERVER")) GTEST_SKIP() << "no PulseAudio daemon (PULSE_SERVER is not set)";
    PulseMicrophones microphones;
    auto inputs = microphones.microphones();
    // PulseAudio also lists a monitor source for each output, so one left in would make the count
    // 2. Fatal, as inputs[0] is read next.
    ASSERT_EQ(inputs.size(), 1u);
    EXPECT_EQ(inputs[0].id, "microphone");
    EXPECT_EQ(inputs[0].name, "Micro-test");
}

TEST(DesktopInputs, WithoutAnAudioServerThereIsNoMicrophone) {
    const char* real = std::getenv("PULSE_SERVER");
    // Copied before setenv, which may invalidate the pointer getenv gave.
    std::string saved = real ? real : "";
    ::setenv("PULSE_SERVER", "unix:/nonexistent/native", 1);
    EXPECT_TRUE(PulseMicrophones(200ms).microphones().empty());
    // The environment is shared by the whole process: a variable that was absent is removed again,
    // not left empty, since the other tests skip on its absence.
    if (real)
        ::setenv("PULSE_SERVER", saved.c_str(), 1);
    else
        ::unsetenv("PULSE_SERVER");
}

}  // namespace
}  // namespace recorder
