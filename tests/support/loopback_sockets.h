#pragma once

// Sockets on the loopback interface, for the tests and benchmarks that play the network.

#include <string>

namespace recorder::testing {

// A TCP port free on the loopback interface at the time of asking.
int freeLoopbackPort();

// A connection to 127.0.0.1:port from another loopback address (127.0.0.2 and up), each standing for
// one machine of the network; -1 when it cannot be made. A read on it gives up after 30 s, so nothing
// waits for good on a server that stays silent.
int connectFrom(const std::string& source, int port);

}  // namespace recorder::testing
