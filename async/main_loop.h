#pragma once

#include <chrono>
#include <cstdint>
#include <functional>

namespace recorder {

// The thread that owns all controller state. Work from other threads reaches
// that state only through post().
class MainLoop {
public:
    using Duration = std::chrono::steady_clock::duration;
    using TimerId = std::uint64_t;

    virtual ~MainLoop() = default;

    // Queues fn to run on the loop after the work in progress. Safe from any thread.
    virtual void post(std::function<void()> fn) = 0;

    // Runs fn on the loop once delay has passed. Loop thread only.
    virtual TimerId startTimer(Duration delay, std::function<void()> fn) = 0;

    // Forgets a timer that has not fired yet; a fired or unknown id is ignored. Loop thread only.
    virtual void cancelTimer(TimerId id) = 0;
};

}  // namespace recorder
