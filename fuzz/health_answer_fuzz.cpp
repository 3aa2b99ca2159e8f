// The answer to "/health".
#include "analysis_client/health_status.h"
#include "fuzz/fuzz_input.h"
#include "model/errors.h"

using namespace recorder;

// Decodes the input as a HealthStatus; a DecodingError is an accepted outcome, while another
// exception ends the run.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    try {
        decode<HealthStatus>(fuzzing::text(data, size));
    } catch (const DecodingError&) {
    }
    return 0;
}
