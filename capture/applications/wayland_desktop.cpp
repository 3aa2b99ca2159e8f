#include "capture/applications/wayland_desktop.h"

#include <unistd.h>

#include <algorithm>
#include <map>
#include <set>

#include "capture/applications/app_scope.h"
#include "capture/applications/application_process.h"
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

    auto underListedLaunch = [&](std::int32_t pid) {
        for (auto parent = parentOf(pid), depth = 0; parent > 1 && depth < 128; parent = parentOf(parent), ++depth)
            if (launchOf.count(parent)) return true;
        return false;
    };
    // Programs outside any launch: each is the application its sound clients' processes
    // belong to, one entry however many helpers come and go under it.
    std::map<std::int32_t, std::vector<const SoundClient*>> unlaunched;
    const auto clients = sound_.soundClients();
    for (const auto& client : clients) {
        if (client.pid <= 0 || isRecorderProcess(client.pid)) continue;
        if (auto launch = launchOf.find(client.pid); launch != launchOf.end()) {
            // Part of a launch: it names the launch when its desktop entry does not.
            if (auto it = byLaunch.find(launch->second); it != byLaunch.end() && !apps[it->second].name &&
                !client.name.empty())
                apps[it->second].name = client.name;
            continue;
        }
        const auto application = applicationProcessOf(client.pid);
        if (application <= 0 || isRecorderProcess(application) || launchOf.count(application) ||
            underListedLaunch(application))
            continue;
        unlaunched[application].push_back(&client);
    }
    for (const auto& [pid, its] : unlaunched) {
        RunningApplication app;
        app.pid = pid;
        const auto program = programOf(pid);
        auto entry = desktopEntryForProgram(program);
        for (auto client = its.begin(); !entry && client != its.end(); ++client) entry = desktopEntry((*client)->appID);
        if (entry) {
            app.name = entry->name;
            app.regular = entry->shown;
        } else {
            // The application's own client speaks for it first, then any helper's.
            auto named = std::find_if(its.begin(), its.end(), [&app](const SoundClient* client) {
                return client->pid == app.pid && !isGenericSoundName(client->name, client->binary);
            });
            if (named == its.end())
                named = std::find_if(its.begin(), its.end(), [](const SoundClient* client) {
                    return !isGenericSoundName(client->name, client->binary);
                });
            if (named != its.end()) app.name = (*named)->name;
            else if (!program.empty()) app.name = program;
        }
        apps.push_back(app);
        std::lock_guard lock(mutex_);
        known_[pid] = {std::move(app), startTimeOf(pid)};
    }
    // Those heard before and silent now, while they run.
    std::lock_guard lock(mutex_);
    for (auto it = known_.begin(); it != known_.end();) {
        const auto& [pid, known] = *it;
        if (startTimeOf(pid) != known.started || launchOf.count(pid)) {
            it = known_.erase(it);
            continue;
        }
        if (!unlaunched.count(pid)) apps.push_back(known.app);
        ++it;
    }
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
