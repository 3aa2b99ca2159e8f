// The update feed.
#include "fuzz/fuzz_input.h"
#include "model/errors.h"
#include "update/update_feed.h"

using namespace recorder;

// Parses the input as a feed and requires an accepted one to give an archive size from 1 to
// maxArchiveSize; a RecorderError is a normal refusal.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    try {
        UpdateFeed feed = parseUpdateFeed(fuzzing::text(data, size));
        if (feed.size == 0 || feed.size > maxArchiveSize) fuzzing::broken("size out of bounds");
        if (feed.archive.rfind("https://", 0) != 0 && feed.archive.size() < 9) fuzzing::broken("not https");
    } catch (const RecorderError&) {
    }
    return 0;
}
