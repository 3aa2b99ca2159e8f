/*
 * Drives coroutines on a ManualLoop, so a spawned task advances when the test runs the loop and a
 * sleep ends when the test moves the time. The tasks report through references to the test's
 * locals, which must therefore outlive them. The cases follow values and exceptions through
 * co_await, sleeps, and answers from other threads; the signal test needs no loop.
 */
#include <gtest/gtest.h>

#include <stdexcept>
#include <thread>

#include "async/awaitables.h"
#include "async/manual_loop.h"
#include "async/signal.h"
#include "async/task.h"

namespace recorder {
namespace {

using namespace std::chrono_literals;

Task<int> answer() { co_return 42; }

Task<int> failing() {
    throw std::runtime_error("raté");
    // Never reached, but it makes this function a coroutine; without it the throw would happen in
    // the plain call rather than reach the caller through co_await.
    co_return 0;
}

Task<void> collect(int& out, std::string& error) {
    out = co_await answer();
    try {
        co_await failing();
    } catch (const std::runtime_error& e) {
        error = e.what();
    }
}

TEST(Task, AwaitingPassesValuesAndFailuresThrough) {
    ManualLoop loop;
    int value = 0;
    std::string error;
    spawn(loop, collect(value, error));
    EXPECT_EQ(value, 0) << "a spawned operation starts after the work in progress";
    loop.runPending();
    EXPECT_EQ(value, 42);
    EXPECT_EQ(error, "raté");
}

Task<void> sleeper(MainLoop& loop, StopToken stop, std::optional<bool>& outcome) {
    // True when the two hours ran out, false when the stop came first; outcome stays empty while
    // the sleep lasts.
    outcome = co_await sleepFor(loop, 2h, stop);
}

TEST(Task, SleepEndsWhenItsTimeHasComeOrWhenStopped) {
    ManualLoop loop;
    std::optional<bool> full, stopped;
    StopSource source;
    spawn(loop, sleeper(loop, {}, full));
    spawn(loop, sleeper(loop, source.get_token(), stopped));
    loop.runPending();
    // One second short of both sleeps' end, so neither is over: the request then ends just the
    // second, and the last advance(1s) brings the first to its full 2h.
    loop.advance(2h - 1s);
    EXPECT_FALSE(full);
    source.request_stop();
    loop.runPending();
    EXPECT_EQ(stopped, false);
    EXPECT_EQ(loop.pendingTimers(), 1u) << "a stopped sleep leaves no timer behind";
    loop.advance(1s);
    EXPECT_EQ(full, true);
}

Task<void> awaitThread(MainLoop& loop, std::thread::id& resumedOn, int& value) {
    value = co_await callback<int>(loop, [](Resolver<int> resolver) {
        std::thread([resolver] { resolver.resolve(7); }).detach();
    });
    resumedOn = std::this_thread::get_id();
}

TEST(Task, CallbacksFromOtherThreadsResumeOnTheLoop) {
    ManualLoop loop;
    std::thread::id resumedOn;
    int value = 0;
    spawn(loop, awaitThread(loop, resumedOn, value));
    ASSERT_TRUE(loop.runUntil([&] { return value != 0; }));
    EXPECT_EQ(value, 7);
    EXPECT_EQ(resumedOn, std::this_thread::get_id());
}

Task<void> awaitDropped(MainLoop& loop, bool& abandoned) {
    try {
        // The resolver is let go without an answer, which surfaces as AbandonedOperation at this
        // co_await.
        co_await callback<void>(loop, [](Resolver<void>) {});
    } catch (const AbandonedOperation&) {
        abandoned = true;
    }
}

TEST(Task, ACallbackDroppedWithoutAnswerFailsTheOperation) {
    ManualLoop loop;
    bool abandoned = false;
    spawn(loop, awaitDropped(loop, abandoned));
    loop.runPending();
    EXPECT_TRUE(abandoned);
}

Task<void> background(MainLoop& loop, std::string& result) {
    auto worker = co_await inBackground(loop, [] { return std::this_thread::get_id(); });
    result = worker == std::this_thread::get_id() ? "same" : "other";
    try {
        co_await inBackground(loop, []() -> int { throw std::runtime_error("disque plein"); });
    } catch (const std::runtime_error& e) {
        result += std::string(" ") + e.what();
    }
}

TEST(Task, BackgroundWorkRunsOffTheLoopAndReportsBack) {
    ManualLoop loop;
    std::string result;
    spawn(loop, background(loop, result));
    // The space is appended only with the second job's error text, so this waits for both jobs
    // rather than for the first result.
    ASSERT_TRUE(loop.runUntil([&] { return result.find(' ') != std::string::npos; }));
    EXPECT_EQ(result, "other disque plein");
}

TEST(Signal, ReachesSubscribersUntilTheirSubscriptionGoes) {
    Signal signal;
    int first = 0, second = 0;
    auto a = signal.subscribe([&] { ++first; });
    {
        auto b = signal.subscribe([&] { ++second; });
        signal.emit();
    }
    signal.emit();
    EXPECT_EQ(first, 2);
    EXPECT_EQ(second, 1);
}

}  // namespace
}  // namespace recorder
