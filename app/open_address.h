#pragma once

#include <string_view>

namespace recorder {

// Whether an address handed to the application is "recorder-vantilmore://open", which brings the
// window forward. The scheme's letter case is free; the host is exactly "open", with nothing else
// around it: no user, password or port, no path beyond "/", no fragment. A query is ignored.
bool opensWindow(std::string_view address);

}  // namespace recorder
