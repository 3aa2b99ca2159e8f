#pragma once

#include <atomic>
#include <coroutine>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <thread>
#include <type_traits>
#include <utility>

#include "async/main_loop.h"
#include "async/stop_token.h"

namespace recorder {

// ---- Sleeping on the loop -------------------------------------------------

// co_await sleepFor(loop, d, token) suspends the operation without blocking the
// loop. It yields true when the whole delay passed, false when stop was
// requested first (the operation then resumes on the loop straight away).
class Sleep {
public:
    Sleep(MainLoop& loop, MainLoop::Duration delay, StopToken stop)
        : state_(std::make_shared<State>(loop)), delay_(delay), stop_(std::move(stop)) {}

    bool await_ready() const noexcept { return false; }

    void await_suspend(std::coroutine_handle<> handle) {
        auto state = state_;
        state->handle = handle;
        state->timer = state->loop.startTimer(delay_, [state] { state->finish(true); });
        if (stop_.stop_possible()) {
            state->onStop.emplace(stop_, [state] {
                state->loop.post([state] {
                    if (state->done) return;
                    state->loop.cancelTimer(state->timer);
                    state->finish(false);
                });
            });
        }
    }

    bool await_resume() noexcept { return state_->elapsed; }

private:
    struct State {
        explicit State(MainLoop& l) : loop(l) {}
        MainLoop& loop;
        std::coroutine_handle<> handle;
        MainLoop::TimerId timer = 0;
        bool done = false;
        bool elapsed = false;
        std::optional<StopCallback<std::function<void()>>> onStop;

        void finish(bool completed) {
            if (done) return;
            done = true;
            elapsed = completed;
            // The stop callback holds this state: dropping it here breaks the cycle.
            onStop.reset();
            handle.resume();
        }
    };

    std::shared_ptr<State> state_;
    MainLoop::Duration delay_;
    StopToken stop_;
};

inline Sleep sleepFor(MainLoop& loop, MainLoop::Duration delay, StopToken stop = {}) {
    return Sleep(loop, delay, std::move(stop));
}

// ---- Callbacks from other threads ----------------------------------------

// Raised in an operation whose platform callback was dropped without an answer.
class AbandonedOperation : public std::logic_error {
public:
    AbandonedOperation() : std::logic_error("Opération abandonnée.") {}
};

namespace detail {

template <class T>
struct Outcome {
    std::optional<std::conditional_t<std::is_void_v<T>, bool, T>> value;
    std::exception_ptr error;
};

template <class T>
struct Pending {
    explicit Pending(MainLoop& l) : loop(l) {}
    MainLoop& loop;
    std::coroutine_handle<> handle;
    Outcome<T> outcome;
};

// Shared by every copy of one Resolver; the last copy to go answers for a
// callback that never came, so no operation waits forever.
template <class T>
struct ResolverLink {
    explicit ResolverLink(std::shared_ptr<Pending<T>> p) : pending(std::move(p)) {}
    ~ResolverLink() { settle({std::nullopt, std::make_exception_ptr(AbandonedOperation())}); }

    void settle(Outcome<T> outcome) {
        if (settled.exchange(true)) return;
        auto target = pending;
        target->outcome = std::move(outcome);
        target->loop.post([target] { target->handle.resume(); });
    }

    std::shared_ptr<Pending<T>> pending;
    std::atomic<bool> settled{false};
};

}  // namespace detail

// The answering half of an awaited callback. Copyable and callable from any
// thread; the first answer wins and resumes the operation on its loop.
template <class T>
class Resolver {
public:
    explicit Resolver(std::shared_ptr<detail::ResolverLink<T>> link) : link_(std::move(link)) {}

    template <class U = T>
        requires(!std::is_void_v<U>)
    void resolve(U value) const {
        link_->settle({std::move(value), nullptr});
    }
    void resolve() const
        requires std::is_void_v<T>
    {
        link_->settle({true, nullptr});
    }
    void reject(std::exception_ptr error) const { link_->settle({std::nullopt, std::move(error)}); }

private:
    std::shared_ptr<detail::ResolverLink<T>> link_;
};

// co_await callback<T>(loop, start): calls start(resolver) and suspends until
// the resolver is answered, from whatever thread; resumes on the loop.
template <class T, class Start>
class Callback {
public:
    Callback(MainLoop& loop, Start start)
        : pending_(std::make_shared<detail::Pending<T>>(loop)), start_(std::move(start)) {}

    bool await_ready() const noexcept { return false; }
    void await_suspend(std::coroutine_handle<> handle) {
        pending_->handle = handle;
        start_(Resolver<T>(std::make_shared<detail::ResolverLink<T>>(pending_)));
    }
    T await_resume() {
        auto& outcome = pending_->outcome;
        if (outcome.error) std::rethrow_exception(outcome.error);
        if constexpr (!std::is_void_v<T>) return std::move(*outcome.value);
    }

private:
    std::shared_ptr<detail::Pending<T>> pending_;
    Start start_;
};

template <class T, class Start>
Callback<T, Start> callback(MainLoop& loop, Start start) {
    return Callback<T, Start>(loop, std::move(start));
}

// co_await inBackground(loop, work): runs work on a thread of its own, so that
// slow file or network work never holds the loop, and resumes on the loop with
// its result or its exception.
template <class Work>
auto inBackground(MainLoop& loop, Work work) {
    using T = std::invoke_result_t<Work&>;
    return callback<T>(loop, [work = std::move(work)](Resolver<T> resolver) mutable {
        std::thread([work = std::move(work), resolver]() mutable {
            try {
                if constexpr (std::is_void_v<T>) {
                    work();
                    resolver.resolve();
                } else {
                    resolver.resolve(work());
                }
            } catch (...) {
                resolver.reject(std::current_exception());
            }
        }).detach();
    });
}

}  // namespace recorder
