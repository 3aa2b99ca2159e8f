// The application list of a Wayland session, against the real sound server of
// scripts/with-services.sh (PulseAudio, or PipeWire's Pulse server). Programs are found through
// their sound, and through the launch scope a desktop's systemd puts them in: a test makes one
// of its own in the cgroup hierarchy, as root may.
#include "capture/applications/wayland_desktop.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "capture/applications/proc_processes.h"
#include "capture/sound/pulse_sound.h"
#include "tests/support/calling_app.h"
#include "tests/support/pid_sandbox.h"
#include "tests/support/temp_dir.h"

namespace recorder {
namespace {

using namespace std::chrono_literals;

// A shell command run as a child, its output silent and its input endless zeros.
class Child {
public:
    explicit Child(const std::string& command) {
        pid_ = ::fork();
        if (pid_ != 0) {
            ::setpgid(pid_, pid_);  // both sides, so that the group exists whichever runs first
            return;
        }
        int zero = ::open("/dev/zero", O_RDONLY);
        int null = ::open("/dev/null", O_WRONLY);
        ::dup2(zero, 0);
        ::dup2(null, 1);
        ::setpgid(0, 0);
        ::execl("/bin/sh", "sh", "-c", command.c_str(), static_cast<char*>(nullptr));
        ::_exit(127);
    }
    ~Child() {
        ::kill(-pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
    }
    std::int32_t pid() const { return pid_; }

private:
    pid_t pid_;
};

std::string player(const std::string& name, const std::string& more = "") {
    return "pacat --playback --raw --format=s16le --rate=48000 --channels=1 --latency-msec=100 "
           "'--property=application.name=" + name + "' " + more;
}

const RunningApplication* find(const std::vector<RunningApplication>& apps, std::int32_t pid) {
    auto it = std::find_if(apps.begin(), apps.end(), [&](const auto& app) { return app.pid == pid; });
    return it == apps.end() ? nullptr : &*it;
}

// The list once the condition holds, or after five seconds.
template <class Condition>
std::vector<RunningApplication> listWhen(Condition condition) {
    PulseClients clients;
    WaylandDesktop desktop(clients);
    std::vector<RunningApplication> apps;
    for (int i = 0; i < 50; ++i) {
        apps = desktop.runningApplications();
        if (condition(apps)) break;
        std::this_thread::sleep_for(100ms);
    }
    return apps;
}

TEST(WaylandDesktop, AProgramPlayingSoundIsListedByTheNameItGivesWithItsHelpersUnderIt) {
    // The shell forks a helper that plays, then becomes a player itself: one application.
    Child app(player("Appel Test (helper)") + " </dev/zero & exec " + player("Appel Test"));
    auto apps = listWhen([&](const auto& apps) {
        const auto* listed = find(apps, app.pid());
        return listed && listed->name == "Appel Test";
    });
    const auto* listed = find(apps, app.pid());
    ASSERT_TRUE(listed);
    EXPECT_EQ(listed->name, "Appel Test");
    EXPECT_TRUE(listed->regular);
    EXPECT_FALSE(std::any_of(apps.begin(), apps.end(), [](const auto& a) {
        return a.name == "Appel Test (helper)";
    }));
    // Windows are not known on Wayland: the capture must not look for them.
    PulseClients clients;
    EXPECT_FALSE(WaylandDesktop(clients).shareableContent().windowsKnown);
}

TEST(WaylandDesktop, AClientIsListedOnlyUnderAProcessItTrulyIs) {
    // A sandboxed client's own id means nothing on the host; this one claims the first process's.
    Child app("exec " + player("Appel Sandbox", "--property=application.process.id=1"));
    PulseClients clients;
    std::optional<SoundClient> client;
    for (int i = 0; i < 50 && !client; ++i) {
        for (auto& each : clients.soundClients())
            if (each.name == "Appel Sandbox") client = each;
        if (!client) std::this_thread::sleep_for(100ms);
    }
    ASSERT_TRUE(client);
    EXPECT_EQ(client->pid, 0);
    EXPECT_EQ(client->binary, "pacat");
    auto apps = WaylandDesktop(clients).runningApplications();
    EXPECT_EQ(find(apps, 1), nullptr);
    EXPECT_EQ(find(apps, app.pid()), nullptr);
}

// The sound client of that name once it is listed with a pid (any pid when anyPid), or nothing
// after five seconds.
std::optional<SoundClient> soundClient(const std::string& name, bool anyPid = false) {
    PulseClients clients;
    for (int i = 0; i < 50; ++i) {
        for (auto& client : clients.soundClients())
            if (client.name == name && (anyPid || client.pid)) return client;
        std::this_thread::sleep_for(100ms);
    }
    return std::nullopt;
}

TEST(WaylandDesktop, ASandboxedClientIsFollowedToItsProcessOnTheHost) {
    const auto unshare = testing::pidSandbox();
    if (!unshare) GTEST_SKIP() << "unshare may not make a pid namespace here";
    // Inside, the shell is 1 and the player 2: the id the player gives the sound server.
    const auto sandboxed = [&](const std::string& name) {
        return "exec " + *unshare + " sh -c \"" + player(name) + "; true\"";
    };
    Child app(sandboxed("Appel Flatpak"));
    auto client = soundClient("Appel Flatpak");
    ASSERT_TRUE(client) << "followed to a process on the host";
    EXPECT_EQ(programOf(client->pid), "pacat");
    EXPECT_EQ(parentOf(parentOf(client->pid)), app.pid()) << "the player under the sandbox's shell, under unshare";
    // Listed as the sandbox it runs in, under the name its player gives.
    auto apps = listWhen([&](const auto& apps) { return find(apps, app.pid()) != nullptr; });
    const auto* listed = find(apps, app.pid());
    ASSERT_TRUE(listed);
    EXPECT_EQ(listed->name, "Appel Flatpak");
    EXPECT_EQ(find(apps, client->pid), nullptr);

    // A second sandbox whose 2 runs the same program: nothing tells the two apart.
    Child other(sandboxed("Appel Flatpak bis"));
    auto second = soundClient("Appel Flatpak bis", true);
    ASSERT_TRUE(second);
    EXPECT_EQ(second->pid, 0);
    auto first = soundClient("Appel Flatpak", true);
    ASSERT_TRUE(first);
    EXPECT_EQ(first->pid, 0);
}

TEST(WaylandDesktop, AnApplicationOutsideAnyLaunchKeepsOneEntryWhileItsHelpersComeAndGo) {
    // Its sound comes in passes, each from a new player under a shell of its own; the players
    // name themselves after the tool, so the application goes by its program's name.
    const std::string passes = "while :; do head -c 24000 /dev/zero | " + player("pacat") + "; sleep 0.2; done";
    testing::CallingApp app(TEST_CALLING_APP, "passes-test", 0, {"/bin/sh", "-c", passes});
    PulseClients clients;
    WaylandDesktop desktop(clients);
    std::set<std::int32_t> players;
    int listings = 0, gaps = 0;
    for (int i = 0; i < 80 && players.size() < 4; ++i) {
        const auto apps = desktop.runningApplications();
        if (find(apps, app.pid())) ++listings;
        else if (listings > 0) ++gaps;
        for (const auto& client : clients.soundClients())
            if (client.pid > 0 && client.pid != app.pid() && isSameOrDescendant(client.pid, app.pid()))
                players.insert(client.pid);
        for (const auto& listed : apps) {
            if (!isSameOrDescendant(listed.pid, app.pid())) continue;
            EXPECT_EQ(listed.pid, app.pid()) << "a player listed as an application of its own";
            EXPECT_EQ(listed.name, "test_calling_app");
        }
        std::this_thread::sleep_for(100ms);
    }
    EXPECT_GE(players.size(), 4u) << "the players came and went";
    EXPECT_GT(listings, 10);
    EXPECT_EQ(gaps, 0) << "listed between the passes too";
}

// A launch scope as GNOME's systemd makes one, in whichever hierarchy /proc/<pid>/cgroup reads.
class LaunchScope {
public:
    explicit LaunchScope(const std::string& unit) {
        for (const char* root : {"/sys/fs/cgroup/unified", "/sys/fs/cgroup/systemd", "/sys/fs/cgroup"}) {
            std::error_code error;
            const auto directory = std::filesystem::path(root) / unit;
            if (std::filesystem::exists(std::filesystem::path(root) / "cgroup.procs") &&
                std::filesystem::create_directory(directory, error)) {
                directories_.push_back(directory);
            }
        }
    }
    ~LaunchScope() {
        // Emptied once its processes are gone.
        for (const auto& directory : directories_)
            for (int i = 0; i < 50 && ::rmdir(directory.c_str()) != 0; ++i) std::this_thread::sleep_for(100ms);
    }
    bool made() const { return !directories_.empty(); }
    void enter(std::int32_t pid) {
        for (const auto& directory : directories_) std::ofstream(directory / "cgroup.procs") << pid << std::flush;
    }

private:
    std::vector<std::filesystem::path> directories_;
};

TEST(WaylandDesktop, ALaunchedApplicationIsListedByItsDesktopEntryBeforeItPlaysWithItsHelpersUnderIt) {
    LaunchScope scope("app-gnome-fr.vantilmore.AppelLance-4242.scope");
    if (!scope.made()) GTEST_SKIP() << "needs a cgroup hierarchy it may write to (root)";
    testing::TempDir data;
    std::filesystem::create_directories(data.path() / "applications");
    std::ofstream(data.path() / "applications/fr.vantilmore.AppelLance.desktop")
        << "[Desktop Entry]\nType=Application\nName=Appel Lancé\nExec=sleep 60\n";
    ::setenv("XDG_DATA_HOME", data.path().c_str(), 1);

    // The shell waits to be in the scope, then forks a helper and becomes the application: no sound.
    Child app("until grep -q AppelLance /proc/self/cgroup; do sleep 0.05; done; sleep 61 & exec sleep 60");
    scope.enter(app.pid());
    std::optional<std::int32_t> helper;
    auto apps = listWhen([&](const auto& apps) {
        if (programOf(app.pid()) == "sleep")  // the shell became the application
            for (auto pid : runningProcesses())
                if (parentOf(pid) == app.pid()) helper = pid;
        return helper && find(apps, app.pid());
    });
    ASSERT_TRUE(helper) << "the helper started";
    const auto* listed = find(apps, app.pid());
    ASSERT_TRUE(listed);
    EXPECT_EQ(listed->name, "Appel Lancé");
    EXPECT_TRUE(listed->regular);
    EXPECT_EQ(find(apps, *helper), nullptr) << "the helper is part of the application";
}

TEST(WaylandDesktop, TheRecordersOwnStreamsAreNeverListed) {
    PulseSound sound;
    StreamConfiguration configuration;
    configuration.processID = 0;
    auto stream = sound.open(configuration, {[](SampleKind, SampleBuffer) {}, [](StreamPart, std::string) {}});
    stream->start();
    Child app("exec " + player("Appel Test"));
    auto apps = listWhen([&](const auto& apps) { return find(apps, app.pid()) != nullptr; });
    ASSERT_TRUE(find(apps, app.pid()));
    EXPECT_EQ(find(apps, static_cast<std::int32_t>(::getpid())), nullptr);
    stream->stop();
}

}  // namespace
}  // namespace recorder
