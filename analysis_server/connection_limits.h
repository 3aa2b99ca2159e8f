#pragma once

#include <chrono>
#include <cstddef>

namespace recorder {

// What a client may hold of the server. Each connection has a thread of its own,
// so idle or slow connections never hold back another's request, and these
// bounds keep their number, and the time each may take, finite.
struct ConnectionLimits {
    std::size_t perAddress = 64;  // a team behind one NAT address still fits
    std::size_t total = 512;
    std::chrono::seconds wholeHeader{10};  // from its first byte
    std::chrono::seconds bodyGrace{10};
    std::size_t bodyFloor = 1024;  // bytes per second on average, once the grace is over
};

}  // namespace recorder
