#pragma once

// StopSource, StopToken and StopCallback: the standard library's stop tokens where it has them;
// libc++ 14 has none, so there the same few calls are made here.

#include <version>

#if defined(__cpp_lib_jthread)

#include <stop_token>

namespace recorder {

using StopToken = std::stop_token;
using StopSource = std::stop_source;
template <class Callback>
using StopCallback = std::stop_callback<Callback>;

}  // namespace recorder

#else

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>

namespace recorder {

namespace stop_detail {

struct State {
    std::mutex mutex;
    std::condition_variable finished;
    bool stopped = false;
    std::uint64_t nextId = 0;
    std::map<std::uint64_t, std::function<void()>> callbacks;
    std::uint64_t running = 0;  // the callback being run by request_stop, 0 for none
    std::thread::id runner;
};

}  // namespace stop_detail

class StopToken {
public:
    StopToken() = default;
    bool stop_possible() const noexcept { return state_ != nullptr; }
    bool stop_requested() const {
        if (!state_) return false;
        std::lock_guard lock(state_->mutex);
        return state_->stopped;
    }

private:
    friend class StopSource;
    template <class>
    friend class StopCallback;
    explicit StopToken(std::shared_ptr<stop_detail::State> state) : state_(std::move(state)) {}
    std::shared_ptr<stop_detail::State> state_;
};

class StopSource {
public:
    StopSource() : state_(std::make_shared<stop_detail::State>()) {}
    StopToken get_token() const { return StopToken(state_); }
    bool stop_requested() const { return get_token().stop_requested(); }

    // Runs every registered callback on this thread, once; true for the first request only.
    bool request_stop() {
        std::unique_lock lock(state_->mutex);
        if (state_->stopped) return false;
        state_->stopped = true;
        while (!state_->callbacks.empty()) {
            auto first = state_->callbacks.begin();
            state_->running = first->first;
            state_->runner = std::this_thread::get_id();
            auto callback = std::move(first->second);
            state_->callbacks.erase(first);
            lock.unlock();
            callback();
            lock.lock();
            state_->running = 0;
            state_->finished.notify_all();
        }
        return true;
    }

private:
    std::shared_ptr<stop_detail::State> state_;
};

// Runs its callback when stop is requested, at once when it already was; never after its end.
template <class Callback>
class StopCallback {
public:
    template <class C>
    StopCallback(const StopToken& token, C&& callback) : callback_(std::forward<C>(callback)) {
        if (!token.state_) return;
        std::unique_lock lock(token.state_->mutex);
        if (token.state_->stopped) {
            lock.unlock();
            callback_();
            return;
        }
        state_ = token.state_;
        id_ = ++state_->nextId;
        state_->callbacks.emplace(id_, [this] { callback_(); });
    }

    ~StopCallback() {
        if (!state_) return;
        std::unique_lock lock(state_->mutex);
        if (state_->callbacks.erase(id_)) return;
        // Being run by another thread: wait for its end, as the standard's does.
        if (state_->running == id_ && state_->runner != std::this_thread::get_id())
            state_->finished.wait(lock, [this] { return state_->running != id_; });
    }

    StopCallback(const StopCallback&) = delete;
    StopCallback& operator=(const StopCallback&) = delete;

private:
    Callback callback_;
    std::shared_ptr<stop_detail::State> state_;
    std::uint64_t id_ = 0;
};

}  // namespace recorder

#endif
