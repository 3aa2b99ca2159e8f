// A speech-to-text engine's answer: its segments, or its error message.
#include "analysis_server/answer_error.h"
#include "analysis_server/engine_answers.h"
#include "fuzz/fuzz_input.h"

using namespace recorder;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto body = fuzzing::text(data, size);
    engineErrorMessage(body);
    try {
        for (const auto& segment : readTranscription(body)) heardNoSpeech(segment);
    } catch (const EngineFailure&) {
    }
    return 0;
}
