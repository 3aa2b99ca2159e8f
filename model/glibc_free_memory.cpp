/*
 * Asks glibc to release free heap memory, keeping no reserve.
 */
#include <malloc.h>

#include "model/free_memory.h"

namespace recorder {

void giveBackFreeMemory() { ::malloc_trim(0); }

}  // namespace recorder
