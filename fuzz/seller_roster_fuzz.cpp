// The sellers' roster file: read strictly, written back the same.
#include "analysis_server/seller_roster.h"
#include "fuzz/fuzz_input.h"
#include "model/errors.h"

using namespace recorder;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    SellerRoster roster;
    try {
        roster = decodeRoster(fuzzing::text(data, size));
    } catch (const DecodingError&) {
        return 0;
    }
    if (!(decodeRoster(encodeRoster(roster)) == roster)) fuzzing::broken("a written roster reads differently");
    return 0;
}
