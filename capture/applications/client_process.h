#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace recorder {

// A process of a pid namespace nested in ours (a sandbox, Flatpak's for one), as the host sees it.
struct NestedProcess {
    std::int32_t pid = 0;       // on the host
    std::int32_t innerPid = 0;  // in its own namespace: the id it knows itself by
    std::string program;
    bool operator==(const NestedProcess&) const = default;
};

// What a sound client says of its own process.
struct AnnouncedProcess {
    std::int32_t pid = 0;
    std::string binary;  // the program's file name; empty when not given
};

// Whether a process running `program` can be the announced one: it runs the program named, when
// one is named. An empty program is a process that is gone or hidden from us.
bool runsAnnouncedProgram(const std::string& program, const AnnouncedProcess& announced);

// The host's process of a client that gave the id it has inside its sandbox: the one nested
// process known by that id inside and running the program named. Every sandbox numbers its
// processes from 1, so when several match nothing tells them apart: 0.
std::int32_t sandboxedHostProcess(const AnnouncedProcess& announced, const std::vector<NestedProcess>& nested);

}  // namespace recorder
