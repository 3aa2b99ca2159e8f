#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>

namespace recorder {

// What the walk up a process tree reads of one process.
struct ProcessFacts {
    std::int32_t parent = 0;
    std::uint32_t user = 0;
    std::string program;  // the file name of what it runs
};

// The facts of a live process; nothing when it is gone or hidden from us.
using ProcessLookup = std::function<std::optional<ProcessFacts>(std::int32_t)>;

// Programs that make up the session rather than an application: the service manager, the
// compositor or shell, the bus, terminals and multiplexers, logins and launchers.
bool isSessionProgram(std::string_view program);
bool isShellProgram(std::string_view program);

// The process an application is, from any of its processes (a sound client, say): up through
// the parents while they are the user's own and not the session's. A shell counts as the
// session's when it is a terminal's or the session's own, and as the application's when the
// application runs it. `session` holds the recorder and every process it descends from: what
// started the recorder is the session, never a calling application. 0 when `pid` is gone.
std::int32_t applicationProcess(std::int32_t pid, std::uint32_t user, const std::set<std::int32_t>& session,
                                const ProcessLookup& lookup);

// Whether a sound client's name says nothing of the application: the name of the tool that
// plays (paplay, an ALSA plug-in) rather than the application's. `binary` is the client's program.
bool isGenericSoundName(std::string_view name, std::string_view binary);

}  // namespace recorder
