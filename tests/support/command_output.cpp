/*
 * Hands the command to a shell through popen and joins its output from pieces of up to 255
 * characters.
 */
#include "tests/support/command_output.h"

#include <cstdio>

namespace recorder::testing {

std::string commandOutput(const std::string& command) {
    std::string output;
    if (FILE* pipe = ::popen(command.c_str(), "r")) {
        char line[256];
        while (std::fgets(line, sizeof line, pipe)) output += line;
        ::pclose(pipe);
    }
    return output;
}

}  // namespace recorder::testing
