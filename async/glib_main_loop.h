#pragma once

#include <chrono>
#include <functional>

#include "async/main_loop.h"

namespace recorder {

// The application's loop: GLib's default main context, which GTK runs.
class GlibMainLoop final : public MainLoop {
public:
    void post(std::function<void()> fn) override;
    TimerId startTimer(Duration delay, std::function<void()> fn) override;
    void cancelTimer(TimerId id) override;

    // Iterates the default context until done() holds or the time-out passes.
    // For tests and for the exit path; the application runs GTK's own loop.
    bool runUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout);
};

}  // namespace recorder
