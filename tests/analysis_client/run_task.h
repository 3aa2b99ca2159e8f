#pragma once

// Drives one Task to its end on a ManualLoop while its work runs on other threads.

#include <gtest/gtest.h>

#include <chrono>
#include <exception>
#include <optional>
#include <string>
#include <type_traits>

#include "async/manual_loop.h"
#include "async/task.h"
#include "model/errors.h"

namespace recorder::testing {

template <class T>
struct TaskOutcome {
    std::optional<std::conditional_t<std::is_void_v<T>, bool, T>> value;
    std::exception_ptr error;
    bool done = false;

    // The user-facing text of the failure, "" when the task succeeded.
    std::string failure() const { return error ? describe(error) : ""; }
};

template <class T>
Task<void> collectOutcome(Task<T> task, TaskOutcome<T>* outcome) {
    try {
        if constexpr (std::is_void_v<T>) {
            co_await std::move(task);
            outcome->value = true;
        } else {
            outcome->value = co_await std::move(task);
        }
    } catch (...) {
        outcome->error = std::current_exception();
    }
    outcome->done = true;
}

template <class T>
TaskOutcome<T> runTask(ManualLoop& loop, Task<T> task) {
    TaskOutcome<T> outcome;
    spawn(loop, collectOutcome(std::move(task), &outcome));
    EXPECT_TRUE(loop.runUntil([&] { return outcome.done; }, std::chrono::seconds(60))) << "the task did not end";
    return outcome;
}

}  // namespace recorder::testing
