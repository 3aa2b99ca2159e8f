// A call file as the history finds it on disk.
#include <cstring>
#include <memory>
#include <vector>

#include "fuzz/fuzz_input.h"
#include "model/errors.h"
#include "model/json_skim.h"
#include "model/records_json.h"

using namespace recorder;

namespace {

// The history's reading, from a padded copy as the store makes it.
Call storedCall(const std::uint8_t* data, std::size_t size) {
    std::shared_ptr<char[]> padded = std::make_unique<char[]>(size + 64);
    std::memcpy(padded.get(), data, size);
    return decodeStoredCall(std::move(padded), size, size + 64);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto input = fuzzing::text(data, size);
    // The skim reads nothing beyond the text: from a buffer of its exact size, the sanitizer would see it.
    {
        std::unique_ptr<char[]> exact = std::make_unique<char[]>(size);
        if (size) std::memcpy(exact.get(), data, size);
        std::vector<JsonMember> members;
        skimObject(std::string_view(exact.get(), size), members);
    }
    Call call;
    try {
        call = decode<Call>(input);
    } catch (const DecodingError&) {
        // What the strict reading refuses, the history may read with a part absent: never worse.
        try {
            Call stored = storedCall(data, size);
            (void)stored.transcript.has_value();
            (void)stored.insights.has_value();
        } catch (const DecodingError&) {
        }
        return 0;
    }
    // The history reads in place from a padded copy: it must agree.
    if (!(storedCall(data, size) == call)) fuzzing::broken("padded reading differs");

    // Written back (a rename does it), the call reads again to an equal call.
    std::string written = encode(call);
    if (!(decode<Call>(written) == call)) fuzzing::broken("written call reads differently");
    // The page's and the export's form.
    toJson(call, DateForm::iso8601).dump();
    return 0;
}
