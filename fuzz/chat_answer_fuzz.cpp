// A language model's /v1/chat/completions answer.
#include "analysis_server/answer_error.h"
#include "analysis_server/engine_answers.h"
#include "fuzz/fuzz_input.h"

using namespace recorder;

// Passes the input to chatContent as the engine's answer; only EngineFailure counts as a refusal,
// and another exception ends the run.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    try {
        chatContent(fuzzing::text(data, size));
    } catch (const EngineFailure&) {
    }
    return 0;
}
