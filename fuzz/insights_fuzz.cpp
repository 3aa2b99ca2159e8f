// The insights a model writes about a call: read strictly, proofs kept only where
// they name a segment of the transcript.
#include "analysis_server/coaching.h"
#include "fuzz/fuzz_input.h"
#include "model/errors.h"

using namespace recorder;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const Transcript transcript{{{1, Side::closer, 0, 2000, "Bonjour, je vous appelle pour le devis."},
                                        {2, Side::client, 2500, 4000, "C'est trop cher pour nous."},
                                        {3, Side::closer, 4200, 6000, "Je comprends, regardons ensemble."}},
                                       {},
                                       std::nullopt};
    try {
        readInsights(fuzzing::text(data, size), transcript);
    } catch (const DecodingError&) {
    }
    return 0;
}
