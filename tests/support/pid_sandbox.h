#pragma once

// A pid namespace of its own for a test's program, as bubblewrap makes one for a Flatpak
// application: unshare's command, as root, else through a user namespace.

#include <cstdlib>
#include <optional>
#include <string>

namespace recorder::testing {

// The unshare command that runs a program in a new pid namespace; nothing when both ways are refused.
inline std::optional<std::string> pidSandbox() {
    // --kill-child: the sandbox ends with the process that made it, and with it every process inside,
    // which would otherwise outlive the test and hold its output open.
    for (const char* command : {"unshare --pid --fork --kill-child --mount-proc",
                                "unshare --user --map-root-user --pid --fork --kill-child --mount-proc"})
        if (std::system((std::string(command) + " true >/dev/null 2>&1").c_str()) == 0) return command;
    return std::nullopt;
}

}  // namespace recorder::testing
