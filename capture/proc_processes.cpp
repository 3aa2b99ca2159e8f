#include "capture/proc_processes.h"

#include <fstream>
#include <sstream>
#include <string>

namespace recorder {
namespace {

// The parent of a process, from the fourth field of /proc/<pid>/stat; the
// second field (the command) may hold spaces and parentheses, so it is skipped
// up to its last ')'.
std::int32_t parentOf(std::int32_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(in, line)) return 0;
    auto close = line.rfind(')');
    if (close == std::string::npos) return 0;
    std::istringstream rest(line.substr(close + 1));
    char state = 0;
    std::int32_t parent = 0;
    rest >> state >> parent;
    return rest ? parent : 0;
}

}  // namespace

bool isSameOrDescendant(std::int32_t process, std::int32_t ancestor) {
    if (ancestor <= 0) return false;
    // A bounded walk: process trees are shallow and a racing reuse of ids cannot loop us.
    for (int depth = 0; depth < 128 && process > 1; ++depth) {
        if (process == ancestor) return true;
        process = parentOf(process);
    }
    return process == ancestor;
}

}  // namespace recorder
