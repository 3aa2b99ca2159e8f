// The "recorder-vantilmore:" addresses handed to the application.
#include "app/open_address.h"
#include "fuzz/fuzz_input.h"

using namespace recorder;

// Cuts the scheme and any query off an address that opensWindow accepts, and requires the rest to
// be "//open", with or without a final slash.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto address = fuzzing::text(data, size);
    if (!opensWindow(address)) return 0;
    auto body = address.substr(std::string_view("recorder-vantilmore:").size());
    body = body.substr(0, body.find('?'));
    if (body != "//open" && body != "//open/") fuzzing::broken("another address opens the window");
    return 0;
}
