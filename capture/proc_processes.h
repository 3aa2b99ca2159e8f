#pragma once

#include <cstdint>

namespace recorder {

// Whether a process is the given one or was started by it, directly or through
// helpers, as the kernel's process table tells (/proc). A process that is gone
// is nobody's descendant.
bool isSameOrDescendant(std::int32_t process, std::int32_t ancestor);

}  // namespace recorder
