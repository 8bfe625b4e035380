#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/select.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <syslog.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <string>
#include <vector>

#include "log/log.hpp"
#include "daemon/loop.hpp"
#include "test_logger.hpp"
#include "test_tree.hpp"
#include "watchdog/watchdog.hpp"

// The kernel's answers to the pause, in the test's hands: while one of these
// holds an error number, the loop's call fails with it at once (as on a kernel
// or an emulator without the call, or with no memory to spare). The loop's
// calls come here before the C library's.
int pselect_error = 0;
int sigtimedwait_error = 0;

extern "C" int pselect(int nfds, fd_set* readfds, fd_set* writefds, fd_set* exceptfds,
                       const struct timespec* timeout, const sigset_t* sigmask) {
    if (pselect_error != 0) {
        errno = pselect_error;
        return -1;
    }
    if (nfds != 0 || readfds != nullptr || writefds != nullptr || exceptfds != nullptr) {
        errno = EINVAL;  // the loop only ever sleeps in it
        return -1;
    }
    return ppoll(nullptr, 0, timeout, sigmask);
}

extern "C" int sigtimedwait(const sigset_t* set, siginfo_t* info, const struct timespec* timeout) {
    if (sigtimedwait_error != 0) {
        errno = sigtimedwait_error;
        return -1;
    }
    return static_cast<int>(syscall(SYS_rt_sigtimedwait, set, info, timeout, _NSIG / 8));
}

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

// The pause when the kernel refuses pselect: the tick keeps its length, a
// child that ends still cuts it short and is logged once, and a stop signal
// ends it at once and is not lost.
class RefusedPause : public Pause {
protected:
    void TearDown() override {
        pselect_error = sigtimedwait_error = 0;
        Pause::TearDown();
    }
    // One tick's pause, with pselect (and sigtimedwait, if given) refused;
    // how long it lasted, in milliseconds.
    long refused_pause_ms(int pselect, int sigtimedwait = 0) {
        detail::settle_children();
        pselect_error = pselect;
        sigtimedwait_error = sigtimedwait;
        timespec start;
        clock_gettime(CLOCK_MONOTONIC, &start);
        detail::pause_one_tick(mask_);
        pselect_error = sigtimedwait_error = 0;
        return elapsed_ms(start);
    }
};

TEST_F(RefusedPause, StillLastsTheWholeTick) {
    struct {
        const char* what;
        int pselect, sigtimedwait;
    } const cases[] = {
        {"pselect: ENOSYS", ENOSYS, 0},
        {"pselect: ENOMEM", ENOMEM, 0},
        {"pselect: EINTR that no signal caused", EINTR, 0},
        {"pselect and sigtimedwait: ENOSYS", ENOSYS, ENOSYS},
    };
    for (const auto& c : cases) {
        const long took = refused_pause_ms(c.pselect, c.sigtimedwait);
        EXPECT_GE(took, TICK_MILLISECONDS - 10) << c.what;
        EXPECT_LT(took, TICK_MILLISECONDS * 2) << c.what;
    }
}

TEST_F(RefusedPause, AChildThatEndsDuringItShortensItAndIsLoggedOnce) {
    const pid_t late = child_ending_after(static_cast<int>(TICK_MILLISECONDS / 4));
    EXPECT_LT(refused_pause_ms(ENOSYS), TICK_MILLISECONDS * 3 / 4);
    reap_children();
    EXPECT_EQ(reaped(), std::vector<std::string>{returned(late)});
    reap_children();
    EXPECT_TRUE(reaped().empty()) << "logged once only";
}

TEST_F(RefusedPause, AStopSignalEndsItAtOnceAndIsRecorded) {
    // As in the daemon with a watchdog: a device open (here /dev/null) and
    // the stop signal blocked outside the pause.
    sigset_t stop;
    sigemptyset(&stop);
    sigaddset(&stop, SIGTERM);
    ASSERT_EQ(sigprocmask(SIG_BLOCK, &stop, nullptr), 0);
    watchdog_fd = open("/dev/null", O_WRONLY | O_CLOEXEC);
    ASSERT_GE(watchdog_fd, 0);
    mask_ = detail::pause_mask();
    ASSERT_FALSE(watchdog_stop_requested());
    const pid_t parent = getpid();
    const pid_t stopper = fork();
    if (stopper == 0) {
        usleep(static_cast<useconds_t>(TICK_MILLISECONDS / 4) * 1000);
        kill(parent, SIGTERM);
        _exit(0);
    }
    EXPECT_LT(refused_pause_ms(ENOSYS), TICK_MILLISECONDS * 3 / 4);
    EXPECT_TRUE(watchdog_stop_requested()) << "the stop signal was taken and lost";
    close(watchdog_fd);
    watchdog_fd = -1;
    const timespec none{0, 0};
    while (sigtimedwait(&stop, nullptr, &none) == SIGTERM) {  // one left over goes before
    }                                                         // the mask is restored
}

}  // namespace
