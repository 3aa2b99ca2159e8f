// The addresses the web view asks the "recorder-ui" scheme for.
#include <set>
#include <string_view>

#include "fuzz/fuzz_input.h"
#include "web/assets.h"

using namespace recorder;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto url = fuzzing::text(data, size);
    auto name = RecorderWebView::Assets::fileName(url);
    if (!name) return 0;
    // Only the page's files, never anything with a directory level or an escape.
    static const std::set<std::string_view> page{"index.html",  "main.js",     "wire.js",      "calls.js",
                                                 "dom.js",      "format.js",   "capture.js",   "history.js",
                                                 "details.js",  "metrics.js",  "settings.js",  "live.js",
                                                 "recorder.css", "ZalandoSans.woff2"};
    if (!page.count(*name)) fuzzing::broken("a file outside the page");
    auto path = url.substr(0, url.find_first_of("?#"));
    if (path.find('%') != std::string_view::npos || path.find('\0') != std::string_view::npos ||
        path.find("..") != std::string_view::npos)
        fuzzing::broken("an escape or a level served");
    return 0;
}
