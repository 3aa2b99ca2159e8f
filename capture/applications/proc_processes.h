#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "capture/applications/application_process.h"
#include "capture/applications/client_process.h"

namespace recorder {

// Whether a process is the given one or was started by it, directly or through
// helpers, as the kernel's process table tells (/proc). A process that is gone
// is nobody's descendant.
bool isSameOrDescendant(std::int32_t process, std::int32_t ancestor);

// The parent of a process; 0 when it is gone.
std::int32_t parentOf(std::int32_t pid);

// When a process started, in clock ticks since boot: with its id, it names one process for
// good, as ids are reused. 0 when it is gone.
std::uint64_t startTimeOf(std::int32_t pid);

// Every process the kernel lists now.
std::vector<std::int32_t> runningProcesses();

// All an open file holds from where it stands; empty when a read fails (a /proc file of a
// process that ended after it was opened).
std::string readWhole(int descriptor);

// The text of /proc/<pid>/cgroup; empty when the process is gone.
std::string cgroupOf(std::int32_t pid);

// The file name of the program a process runs; empty when it is gone or hidden from us.
std::string programOf(std::int32_t pid);

// The processes of every pid namespace nested in this process's own (sandboxes), with the id
// each has inside its namespace. Those whose namespace we may not read are left out.
std::vector<NestedProcess> nestedProcesses();

// The host's process of a sound client: the id it announces when that process runs the program it
// names; else, as a sandboxed client (Flatpak) gives the id it has inside its sandbox, the one
// sandboxed process known by that id. nested: the sandboxes' processes, read here when first needed.
std::int32_t hostProcessOf(const AnnouncedProcess& announced, std::optional<std::vector<NestedProcess>>& nested);

// Whether a sound client plays for the application: the process it announces is the application's
// process or one of its descendants, or, when that id is one inside a sandbox, the host's process
// it stands for is.
bool playsForApplication(const AnnouncedProcess& announced, std::int32_t application);

// What a walk up the tree reads of a live process: its parent, its owner and its program.
std::optional<ProcessFacts> processFacts(std::int32_t pid);

// The application a process belongs to, walking up from it through the live process table
// (applicationProcess); 0 when the process is gone.
std::int32_t applicationProcessOf(std::int32_t pid);

// The recorder's own processes: itself, and the web processes its views started. Other
// programs it started (one that opens a file, say) are the user's applications.
bool isRecorderProcess(std::int32_t pid);

}  // namespace recorder
