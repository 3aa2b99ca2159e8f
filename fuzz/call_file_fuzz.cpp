// A call file as the history finds it on disk.
#include <cstring>
#include <memory>

#include "fuzz/fuzz_input.h"
#include "model/errors.h"
#include "model/records_json.h"

using namespace recorder;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto input = fuzzing::text(data, size);
    Call call;
    try {
        call = decode<Call>(input);
    } catch (const DecodingError&) {
        return 0;
    }
    // The history reads in place from a padded copy: it must agree.
    std::shared_ptr<char[]> padded = std::make_unique<char[]>(size + 64);
    std::memcpy(padded.get(), data, size);
    if (!(decodeStoredCall(std::move(padded), size, size + 64) == call)) fuzzing::broken("padded reading differs");

    // Written back (a rename does it), the call reads again to an equal call.
    std::string written = encode(call);
    if (!(decode<Call>(written) == call)) fuzzing::broken("written call reads differently");
    // The page's and the export's form.
    toJson(call, DateForm::iso8601).dump();
    return 0;
}
