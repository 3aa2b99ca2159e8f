#pragma once

#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>

#include "async/main_loop.h"

namespace recorder {

// A deterministic loop: posted work runs when the owner pumps it, and time
// passes only through advance(). Work may be posted from any thread.
class ManualLoop final : public MainLoop {
public:
    void post(std::function<void()> fn) override;
    TimerId startTimer(Duration delay, std::function<void()> fn) override;
    void cancelTimer(TimerId id) override;

    // Runs posted work until none is left. Returns how many items ran.
    std::size_t runPending();
    // Moves the clock forward, firing due timers in order and running the work they post.
    void advance(Duration by);
    // Pumps until done() holds, waiting for work posted by other threads; false on time-out.
    bool runUntil(const std::function<bool()>& done,
                  std::chrono::milliseconds timeout = std::chrono::seconds(20));

    Duration now() const { return now_; }
    std::size_t pendingTimers() const { return timers_.size(); }

private:
    struct Timer {
        TimerId id;
        std::function<void()> fn;
    };
    std::mutex mutex_;
    std::condition_variable posted_;
    std::deque<std::function<void()>> queue_;
    std::multimap<Duration, Timer> timers_;
    Duration now_{};
    TimerId nextTimer_ = 1;
};

}  // namespace recorder
