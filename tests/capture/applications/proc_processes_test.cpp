#include "capture/applications/proc_processes.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace recorder {

TEST(ProcProcesses, AProcessThatEndsWhileItsFileIsReadGivesNothingRatherThanAFault) {
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::pause();
        ::_exit(0);
    }
    const auto pid = static_cast<std::int32_t>(child);
    EXPECT_NE(cgroupOf(pid), "");

    // Opened while the process runs, read once it has ended and been reaped: the kernel
    // answers the read with ESRCH.
    int descriptor = ::open(("/proc/" + std::to_string(pid) + "/cgroup").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(descriptor, 0);
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
    std::string text = "unread";
    EXPECT_NO_THROW(text = readWhole(descriptor));
    EXPECT_EQ(text, "");
    ::close(descriptor);

    EXPECT_EQ(cgroupOf(pid), "");
    EXPECT_EQ(programOf(pid), "");
    EXPECT_EQ(parentOf(pid), 0);
}

}  // namespace recorder
