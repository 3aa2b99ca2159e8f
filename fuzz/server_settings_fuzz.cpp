// "server.json": the analysis server's settings, then its address.
#include "fuzz/fuzz_input.h"
#include "model/errors.h"
#include "model/records_json.h"

using namespace recorder;

// Decodes the input as a ServerConfig, which must survive encoding and decoding unchanged, then
// takes its address, whose text must yield an equal address.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    ServerConfig config;
    try {
        config = decode<ServerConfig>(fuzzing::text(data, size));
    } catch (const DecodingError&) {
        return 0;
    }
    if (!(decode<ServerConfig>(encode(config)) == config)) fuzzing::broken("written settings read differently");
    try {
        // Settings that decode well may still hold an address that is refused with a
        // RecorderError.
        ServerAddress address = config.address();
        // An accepted address reads back as itself.
        ServerConfig again{address.text(), ""};
        if (!(again.address() == address)) fuzzing::broken("address text reads differently");
    } catch (const RecorderError&) {
    }
    return 0;
}
