/*
 * Drives posted work and timers by hand. The mutex guards only the queue, so timers and the
 * virtual clock belong to the pumping thread. The time-out of runUntil follows the real clock, and
 * waiting there fires no timers.
 */
#include "async/manual_loop.h"

namespace recorder {

void ManualLoop::post(std::function<void()> fn) {
    {
        std::lock_guard lock(mutex_);
        queue_.push_back(std::move(fn));
    }
    posted_.notify_all();
}

MainLoop::TimerId ManualLoop::startTimer(Duration delay, std::function<void()> fn) {
    auto id = nextTimer_++;
    // Equal due times keep their insertion order, so such timers fire in the order they were
    // started.
    timers_.emplace(now_ + delay, Timer{id, std::move(fn)});
    return id;
}

void ManualLoop::cancelTimer(TimerId id) {
    for (auto it = timers_.begin(); it != timers_.end(); ++it) {
        if (it->second.id == id) {
            timers_.erase(it);
            return;
        }
    }
}

std::size_t ManualLoop::runPending() {
    std::size_t ran = 0;
    for (;;) {
        std::function<void()> fn;
        {
            std::lock_guard lock(mutex_);
            if (queue_.empty()) return ran;
            fn = std::move(queue_.front());
            queue_.pop_front();
        }
        // Called with the mutex released, because fn may itself post.
        fn();
        ++ran;
    }
}

void ManualLoop::advance(Duration by) {
    auto until = now_ + by;
    runPending();
    while (!timers_.empty() && timers_.begin()->first <= until) {
        auto node = timers_.extract(timers_.begin());
        // The clock steps to each due time: in advance(10) from 0, a timer due at 4 that starts
        // one of 5 sees it fire at 9.
        now_ = node.key();
        node.mapped().fn();
        runPending();
    }
    now_ = until;
}

bool ManualLoop::runUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        runPending();
        if (done()) return true;
        std::unique_lock lock(mutex_);
        if (queue_.empty() && !posted_.wait_until(lock, deadline, [&] { return !queue_.empty(); }))
            return done();
    }
}

}  // namespace recorder
