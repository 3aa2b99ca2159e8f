// The analysis server's answers: a transcript, insights, or a failure body. The first byte chooses.
#include "analysis_client/backend.h"
#include "analysis_client/health_status.h"
#include "fuzz/fuzz_input.h"
#include "model/errors.h"
#include "model/records_json.h"

using namespace recorder;

namespace {

// Puts bodies through Backend::decode under a success or a failure status, as the first byte
// modulo 3 selects. An accepted transcript or insights must survive encoding and decoding
// unchanged. A failure status must raise a RecorderError whose message is not empty.
template <class Record>
void roundTrip(std::string_view body) {
    Record record;
    try {
        record = Backend::decode<Record>(HttpResponse{200, std::string(body)});
    } catch (const DecodingError&) {
        return;
    }
    if (!(decode<Record>(encode(record)) == record)) fuzzing::broken("written answer reads differently");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    auto body = fuzzing::text(data + 1, size - 1);
    switch (data[0] % 3) {
    case 0:
        roundTrip<Transcript>(body);
        break;
    case 1:
        roundTrip<Insights>(body);
        break;
    default: {
        HttpResponse response;
        // Stays within 400 to 599: a first byte of 5 comes here (5 % 3 is 2) and gives 405, while
        // 200 gives 400.
        response.status = 400 + data[0] % 200;
        response.body = std::string(body);
        try {
            Backend::decode<HealthStatus>(response);
            // Aborts instead of throwing, so the catch below cannot swallow it.
            fuzzing::broken("a failure status passed");
        } catch (const RecorderError& error) {
            if (std::string_view(error.what()).empty()) fuzzing::broken("empty message");
        }
    }
    }
    return 0;
}
