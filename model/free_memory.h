#pragma once

namespace recorder {

// Hands the allocator's free pages back to the system: after a long history's load or its first
// message, megabytes stay free in the allocator's arenas and count as the process's memory.
void giveBackFreeMemory();

}  // namespace recorder
