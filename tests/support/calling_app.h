#pragma once

// The test calling application (tests/support/test_calling_app.cpp) run as a
// child process: an X11 window, and a tone played by a process of its own.

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>
#include <thread>

#include "capture/applications/x11_desktop.h"

namespace recorder::testing {

class CallingApp {
public:
    // tone 0: a window and no sound.
    // helper: a program and its arguments that plays the application's sound instead of the tone.
    // options: more of the program's options (--x, --y, --colour).
    CallingApp(const char* program, const std::string& name, double tone, std::vector<std::string> helper = {},
               std::vector<std::string> options = {}) {
        // Built before the fork: the child of a threaded process must not allocate.
        std::vector<std::string> arguments{program, "--name", name, "--tone", std::to_string(tone)};
        arguments.insert(arguments.end(), options.begin(), options.end());
        if (!helper.empty()) arguments.push_back("--run");
        arguments.insert(arguments.end(), helper.begin(), helper.end());
        std::vector<char*> argv;
        for (auto& argument : arguments) argv.push_back(argument.data());
        argv.push_back(nullptr);
        pid_ = ::fork();
        if (pid_ == 0) {
            ::execv(program, argv.data());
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
