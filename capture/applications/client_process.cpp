/*
 * Matches what a sound client says of itself with real processes, by inner id and program name,
 * and answers only when the match is unique.
 */
#include "capture/applications/client_process.h"

namespace recorder {

bool runsAnnouncedProgram(const std::string& program, const AnnouncedProcess& announced) {
    return !program.empty() && (announced.binary.empty() || program == announced.binary);
}

std::int32_t sandboxedHostProcess(const AnnouncedProcess& announced, const std::vector<NestedProcess>& nested) {
    if (announced.pid <= 0) return 0;
    std::int32_t found = 0;
    for (const auto& process : nested) {
        if (process.innerPid != announced.pid || !runsAnnouncedProgram(process.program, announced)) continue;
        // A second match makes the answer ambiguous, so the first is dropped too.
        if (found) return 0;
        found = process.pid;
    }
    return found;
}

}  // namespace recorder
