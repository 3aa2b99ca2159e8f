#include "capture/applications/wayland_desktop.h"

#include <unistd.h>

#include <algorithm>
#include <map>
#include <set>

#include "capture/applications/app_scope.h"
#include "capture/applications/gio_desktop_entries.h"
#include "capture/applications/proc_processes.h"

namespace recorder {
namespace {

struct Launch {
    AppScope scope;
    std::vector<std::int32_t> pids;
};

// The process of a launch the others descend from: the one whose parent is outside it.
std::int32_t leaderOf(const Launch& launch) {
    const std::set<std::int32_t> members(launch.pids.begin(), launch.pids.end());
    for (auto pid : launch.pids)
        if (!members.count(parentOf(pid))) return pid;
    return launch.pids.front();
}

}  // namespace

std::vector<RunningApplication> WaylandDesktop::runningApplications() {
    const auto own = appScopeOf(cgroupOf(static_cast<std::int32_t>(::getpid())));

    // The desktop's launches, by unit; the recorder's own launch is left out whole (a test run
    // from an application's terminal lies in that application's launch: its programs are
    // then found through their sound alone).
    std::map<std::string, Launch> launches;
    std::map<std::int32_t, std::string> launchOf;
    auto processes = runningProcesses();
    std::sort(processes.begin(), processes.end());
    for (auto pid : processes) {
        auto scope = appScopeOf(cgroupOf(pid));
        if (!scope || (own && scope->unit == own->unit)) continue;
        auto& launch = launches[scope->unit];
        if (launch.pids.empty()) launch.scope = *scope;
        launch.pids.push_back(pid);
        launchOf[pid] = scope->unit;
    }

    std::vector<RunningApplication> apps;
    std::map<std::string, std::size_t> byLaunch;
    for (const auto& [unit, launch] : launches) {
        RunningApplication app;
        app.pid = leaderOf(launch);
        if (isRecorderProcess(app.pid)) continue;
        if (auto entry = desktopEntry(launch.scope.appID)) {
            app.name = entry->name;
            app.regular = entry->shown;
        }
        byLaunch[unit] = apps.size();
        apps.push_back(std::move(app));
    }

    const auto launched = apps.size();
    auto helperOfListed = [&](std::int32_t pid) {
        for (auto parent = parentOf(pid), depth = 0; parent > 1 && depth < 128; parent = parentOf(parent), ++depth)
            if (std::any_of(apps.begin(), apps.end(), [&](const auto& app) { return app.pid == parent; })) return true;
        return false;
    };
    for (const auto& client : sound_.soundClients()) {
        if (client.pid <= 0 || isRecorderProcess(client.pid)) continue;
        std::optional<std::string> name;
        if (!client.name.empty()) name = client.name;
        if (auto launch = launchOf.find(client.pid); launch != launchOf.end()) {
            // Part of a launch: it names the launch when its desktop entry does not.
            if (auto it = byLaunch.find(launch->second); it != byLaunch.end() && !apps[it->second].name)
                apps[it->second].name = name;
            continue;
        }
        if (std::any_of(apps.begin(), apps.end(), [&](const auto& app) { return app.pid == client.pid; })) continue;
        if (helperOfListed(client.pid)) continue;
        RunningApplication app;
        app.pid = client.pid;
        app.name = std::move(name);
        apps.push_back(std::move(app));
    }
    // A sound client listed before its parent's is that parent's helper.
    for (auto i = apps.size(); i-- > launched;)
        if (helperOfListed(apps[i].pid)) apps.erase(apps.begin() + static_cast<std::ptrdiff_t>(i));
    return apps;
}

ShareableContent WaylandDesktop::shareableContent() {
    ShareableContent content;
    content.windowsKnown = false;
    for (const auto& app : runningApplications())
        if (!app.terminated && !app.isRecorder) content.applications.push_back({app.pid, app.name.value_or("")});
    return content;
}

}  // namespace recorder
