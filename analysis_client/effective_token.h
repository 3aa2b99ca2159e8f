#pragma once

#include <string>

#include "model/bundle.h"
#include "model/records.h"

namespace recorder {

// The bearer token to send: the configured one as stored, or else, for the
// http://127.0.0.1 server only, the one a locally started server left in
// "server/.recorder-token" beside the bundle. Read again on every call, so a
// restarted server's new token is picked up. Empty when there is none.
std::string effectiveToken(const ServerConfig& config, const Bundle& bundle);

}  // namespace recorder
