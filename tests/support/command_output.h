#pragma once

// What a shell command prints, for the tests that ask the sound server's own tools.

#include <string>

namespace recorder::testing {

// Its standard output, whole; empty when it cannot run.
std::string commandOutput(const std::string& command);

}  // namespace recorder::testing
