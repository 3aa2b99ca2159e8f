#pragma once

// The test calling application (tests/support/test_calling_app.cpp) run as a
// child process: an X11 window, and a tone played by a process of its own.

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

#include "capture/x11_desktop.h"

namespace recorder::testing {

class CallingApp {
public:
    // tone 0: a window and no sound.
    CallingApp(const char* program, const std::string& name, double tone) {
        // Built before the fork: the child of a threaded process must not allocate.
        const auto frequency = std::to_string(tone);
        pid_ = ::fork();
        if (pid_ == 0) {
            ::execl(program, program, "--name", name.c_str(), "--tone", frequency.c_str(), static_cast<char*>(nullptr));
            ::_exit(127);
        }
    }
    ~CallingApp() { quit(); }
    CallingApp(const CallingApp&) = delete;
    CallingApp& operator=(const CallingApp&) = delete;

    std::int32_t pid() const { return pid_; }

    // True once its window is on the desktop.
    bool shown() const {
        using namespace std::chrono_literals;
        for (int i = 0; i < 200; ++i) {
            int status = 0;
            if (::waitpid(pid_, &status, WNOHANG) == pid_) return false;
            for (const auto& app : X11Desktop().runningApplications())
                if (app.pid == pid_) return true;
            std::this_thread::sleep_for(50ms);
        }
        return false;
    }

    // Ends it the way a desktop does, with SIGTERM, and waits for it.
    void quit() {
        if (pid_ <= 0) return;
        ::kill(pid_, SIGTERM);
        ::waitpid(pid_, nullptr, 0);
        pid_ = -1;
    }

private:
    pid_t pid_ = -1;
};

}  // namespace recorder::testing
