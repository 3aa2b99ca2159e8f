// The token file a local server leaves beside the bundle.
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "analysis_client/effective_token.h"
#include "fuzz/fuzz_input.h"
#include "model/text.h"

using namespace recorder;

namespace {

// Writes the input as the token file beside a bundle directory, then asks effectiveToken for a
// loopback server's token and for a remote one's. The first must be trimmed and no longer than the
// file; the second must be empty.
const Bundle& bundle() {
    static const Bundle instance = [] {
        auto root = std::filesystem::temp_directory_path() / ("token-fuzz-" + std::to_string(::getpid()));
        std::filesystem::create_directories(root / "server");
        std::filesystem::create_directories(root / "bundle");
        return Bundle{root / "bundle"};
    }();
    return instance;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto file = bundle().beside() / "server" / ".recorder-token";
    // The unnamed stream closes at the end of this statement, so the bytes are in the file before
    // effectiveToken looks for them.
    std::ofstream(file, std::ios::binary | std::ios::trunc) << fuzzing::text(data, size);
    std::string token = effectiveToken({"http://127.0.0.1:8765", ""}, bundle());
    if (token != trimWhitespace(token)) fuzzing::broken("token keeps surrounding white space");
    if (token.size() > size) fuzzing::broken("token longer than the file");
    if (effectiveToken({"https://analyse.example.fr", ""}, bundle()) != "")
        fuzzing::broken("a remote server got the local token");
    return 0;
}
