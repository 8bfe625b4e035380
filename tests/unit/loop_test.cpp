#include <gtest/gtest.h>

#include <sys/wait.h>
#include <syslog.h>
#include <time.h>
#include <unistd.h>

#include <csignal>
#include <string>
#include <vector>

#include "log/log.hpp"
#include "daemon/loop.hpp"
#include "test_logger.hpp"
#include "test_tree.hpp"

namespace {

long elapsed_ms(const timespec& since) {
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return (now.tv_sec - since.tv_sec) * 1000 + (now.tv_nsec - since.tv_nsec) / 1000000;
}

// A child that ends after `ms` milliseconds; it never executes a program.
pid_t child_ending_after(int ms) {
    const pid_t pid = fork();
    if (pid == 0) {
        if (ms > 0) usleep(static_cast<useconds_t>(ms) * 1000);
        _exit(0);
    }
    return pid;
}

// Waits until the child has ended, leaving it to be reaped.
void wait_ended(pid_t pid) {
    siginfo_t info{};
    ASSERT_EQ(waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT), 0);
}

// The loop's signal set-up in the test process (SIGCHLD recorded and blocked
// outside the pause), and the daemon's log read by the test.
class Pause : public ::testing::Test {
protected:
    void SetUp() override {
        sigprocmask(SIG_SETMASK, nullptr, &mask_before_);
        detail::log_use_path(path_.c_str());
        log_open("zv_watchd", LOG_DAEMON);
        detail::install_child_handler();
        mask_ = detail::pause_mask();
    }
    void TearDown() override {
        while (waitpid(-1, nullptr, 0) > 0) {
        }
        signal(SIGCHLD, SIG_DFL);
        sigprocmask(SIG_SETMASK, &mask_before_, nullptr);
        detail::log_reset();
        detail::log_use_path(nullptr);
    }
    std::vector<std::string> reaped() {
        std::vector<std::string> texts;
        for (const std::string& line : logger_.take()) texts.push_back(log_text(line));
        return texts;
    }
    static std::string returned(pid_t pid) {
        return "Child returned (pid " + std::to_string(pid) + ")";
    }
    test_tree tree_;
    const std::string path_ = tree_.path("log");
    test_logger logger_{path_};
    sigset_t mask_before_;
    sigset_t mask_;
};

TEST_F(Pause, AChildThatEndedWhileTheLoopWorkedDoesNotShortenIt) {
    const pid_t early = child_ending_after(0);
    wait_ended(early);  // its SIGCHLD is pending now
    detail::settle_children();
    EXPECT_EQ(reaped(), std::vector<std::string>{returned(early)});
    timespec start;
    clock_gettime(CLOCK_MONOTONIC, &start);
    detail::pause_one_tick(mask_);
    EXPECT_GE(elapsed_ms(start), TICK_MILLISECONDS - 10);
    reap_children();
    EXPECT_TRUE(reaped().empty()) << "logged once only";
}

TEST_F(Pause, AChildThatEndsDuringItShortensItAndIsLoggedOnce) {
    const pid_t late = child_ending_after(static_cast<int>(TICK_MILLISECONDS / 4));
    detail::settle_children();
    EXPECT_TRUE(reaped().empty());
    timespec start;
    clock_gettime(CLOCK_MONOTONIC, &start);
    detail::pause_one_tick(mask_);
    EXPECT_LT(elapsed_ms(start), TICK_MILLISECONDS * 3 / 4);
    reap_children();
    EXPECT_EQ(reaped(), std::vector<std::string>{returned(late)});
}

}  // namespace
