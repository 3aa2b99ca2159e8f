// serveur.ini, read through the same file reader as the server's.
#include <sys/mman.h>
#include <unistd.h>

#include <string>

#include "analysis_server/engine_settings.h"
#include "fuzz/fuzz_input.h"
#include "model/errors.h"

using namespace recorder;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // A file in memory, read by its /proc path.
    static const int fd = ::memfd_create("serveur.ini", 0);
    if (::ftruncate(fd, 0) != 0 || ::pwrite(fd, data, size, 0) != static_cast<ssize_t>(size)) fuzzing::broken("memfd");
    try {
        readServerSettings("/proc/self/fd/" + std::to_string(fd));
    } catch (const RecorderError&) {
    }
    return 0;
}
