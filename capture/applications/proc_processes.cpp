#include "capture/applications/proc_processes.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <set>
#include <sstream>
#include <string>

namespace recorder {

namespace {

// The fields of /proc/<pid>/stat after the command, from the third (the state) on; the
// command may hold spaces and parentheses, so it is skipped up to its last ')'.
std::istringstream statFieldsOf(std::int32_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(in, line)) return {};
    auto close = line.rfind(')');
    if (close == std::string::npos) return {};
    return std::istringstream(line.substr(close + 1));
}

}  // namespace

std::int32_t parentOf(std::int32_t pid) {
    auto fields = statFieldsOf(pid);
    char state = 0;
    std::int32_t parent = 0;
    fields >> state >> parent;
    return fields ? parent : 0;
}

std::uint64_t startTimeOf(std::int32_t pid) {
    auto fields = statFieldsOf(pid);
    std::string skipped;
    for (int field = 3; field < 22 && fields >> skipped; ++field) {}
    std::uint64_t start = 0;
    fields >> start;
    return fields ? start : 0;
}

bool isSameOrDescendant(std::int32_t process, std::int32_t ancestor) {
    if (ancestor <= 0) return false;
    // A bounded walk: process trees are shallow and a racing reuse of ids cannot loop us.
    for (int depth = 0; depth < 128 && process > 1; ++depth) {
        if (process == ancestor) return true;
        process = parentOf(process);
    }
    return process == ancestor;
}

std::vector<std::int32_t> runningProcesses() {
    std::vector<std::int32_t> pids;
    DIR* proc = ::opendir("/proc");
    if (!proc) return pids;
    while (dirent* entry = ::readdir(proc)) {
        char* end = nullptr;
        long pid = std::strtol(entry->d_name, &end, 10);
        if (end != entry->d_name && *end == '\0' && pid > 0) pids.push_back(static_cast<std::int32_t>(pid));
    }
    ::closedir(proc);
    return pids;
}

std::string readWhole(int descriptor) {
    std::string text;
    char chunk[4096];
    for (;;) {
        auto length = ::read(descriptor, chunk, sizeof chunk);
        if (length == 0) return text;
        if (length > 0) text.append(chunk, static_cast<std::size_t>(length));
        else if (errno != EINTR) return {};
    }
}

// Read through the descriptor rather than a stream: libstdc++'s filebuf throws when a read
// fails, and a process may end between the open and the read.
std::string cgroupOf(std::int32_t pid) {
    int descriptor = ::open(("/proc/" + std::to_string(pid) + "/cgroup").c_str(), O_RDONLY | O_CLOEXEC);
    if (descriptor < 0) return {};
    auto text = readWhole(descriptor);
    ::close(descriptor);
    return text;
}

std::string programOf(std::int32_t pid) {
    char target[4096];
    auto length = ::readlink(("/proc/" + std::to_string(pid) + "/exe").c_str(), target, sizeof target - 1);
    if (length <= 0) return {};
    std::string path(target, static_cast<std::size_t>(length));
    // A program replaced on disk while running reads "… (deleted)".
    if (constexpr std::string_view deleted = " (deleted)"; path.ends_with(deleted))
        path.resize(path.size() - deleted.size());
    return path.substr(path.rfind('/') + 1);
}

namespace {

// "pid:[4026531836]": which pid namespace a process lives in; empty when we may not look.
std::string pidNamespaceOf(const std::string& process) {
    char target[128];
    auto length = ::readlink(("/proc/" + process + "/ns/pid").c_str(), target, sizeof target);
    return length > 0 ? std::string(target, static_cast<std::size_t>(length)) : std::string();
}

// The last id of the status's NSpid line: the process's id in its own, innermost namespace.
std::int32_t innermostIdOf(std::int32_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(in, line);) {
        if (!line.starts_with("NSpid:")) continue;
        std::istringstream ids(line.substr(6));
        std::int32_t id = 0;
        for (std::int32_t next = 0; ids >> next;) id = next;
        return id;
    }
    return 0;
}

}  // namespace

std::vector<NestedProcess> nestedProcesses() {
    std::vector<NestedProcess> nested;
    const std::string own = pidNamespaceOf("self");
    if (own.empty()) return nested;
    for (auto pid : runningProcesses()) {
        const std::string space = pidNamespaceOf(std::to_string(pid));
        if (space.empty() || space == own) continue;
        NestedProcess process{pid, innermostIdOf(pid), programOf(pid)};
        if (process.innerPid > 0 && !process.program.empty())
            nested.push_back(std::move(process));
    }
    return nested;
}

std::int32_t hostProcessOf(const AnnouncedProcess& announced, std::optional<std::vector<NestedProcess>>& nested) {
    if (announced.pid <= 0) return 0;
    if (runsAnnouncedProgram(programOf(announced.pid), announced)) return announced.pid;
    if (!nested) nested = nestedProcesses();
    return sandboxedHostProcess(announced, *nested);
}

bool playsForApplication(const AnnouncedProcess& announced, std::int32_t application) {
    if (announced.pid <= 0) return false;
    if (isSameOrDescendant(announced.pid, application)) return true;
    // A sandboxed client (Flatpak) gives the id it has inside its sandbox.
    std::optional<std::vector<NestedProcess>> nested;
    return isSameOrDescendant(hostProcessOf(announced, nested), application);
}

std::optional<ProcessFacts> processFacts(std::int32_t pid) {
    struct stat status {};
    if (::stat(("/proc/" + std::to_string(pid)).c_str(), &status) != 0) return std::nullopt;
    ProcessFacts facts{parentOf(pid), status.st_uid, programOf(pid)};
    // A process that ended between the reads has no parent left.
    if (facts.parent == 0) return std::nullopt;
    return facts;
}

std::int32_t applicationProcessOf(std::int32_t pid) {
    // The recorder and whatever started it are the session's.
    std::set<std::int32_t> session;
    for (auto self = static_cast<std::int32_t>(::getpid()); self > 0 && session.size() < 128; self = parentOf(self))
        if (!session.insert(self).second) break;
    return applicationProcess(pid, static_cast<std::uint32_t>(::getuid()), session, processFacts);
}

bool isRecorderProcess(std::int32_t pid) {
    const auto self = static_cast<std::int32_t>(::getpid());
    if (pid == self) return true;
    // WebKitWebProcess, WebKitNetworkProcess, WebKitGPUProcess; sandboxed, under bubblewrap.
    return programOf(pid).starts_with("WebKit") && isSameOrDescendant(pid, self);
}

}  // namespace recorder
