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

// The waits that ran to their timeout, by the timeout asked for (ms): how
// often and how long the loop slept, whatever the machine's delays.
std::vector<long> full_waits;

namespace {
void note_full_wait(const struct timespec* timeout) {
    const long ms = timeout->tv_sec * 1000 + timeout->tv_nsec / 1000000;
    if (ms > 0) full_waits.push_back(ms);  // a zero timeout only looks
}
}  // namespace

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
    const int result = ppoll(nullptr, 0, timeout, sigmask);
    if (result == 0 && timeout != nullptr) note_full_wait(timeout);
    return result;
}

extern "C" int sigtimedwait(const sigset_t* set, siginfo_t* info, const struct timespec* timeout) {
    if (sigtimedwait_error != 0) {
        errno = sigtimedwait_error;
        return -1;
    }
    const int result = static_cast<int>(syscall(SYS_rt_sigtimedwait, set, info, timeout, _NSIG / 8));
    if (result < 0 && errno == EAGAIN && timeout != nullptr) note_full_wait(timeout);
    return result;
}

extern "C" int nanosleep(const struct timespec* duration, struct timespec* rest) {
    const int result = static_cast<int>(syscall(SYS_nanosleep, duration, rest));
    if (result == 0) note_full_wait(duration);
    return result;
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

// A child held until the test lets it go (release()), then it ends or, with
// a signal, sends it to the test first. Let go after the loop's work that
// precedes a pause and waited for until it has ended, its signals are there
// for the pause to take, however late a busy machine ran it: no moment is
// assumed to have passed.
class held_child {
public:
    explicit held_child(int sig = 0) {
        int fds[2];
        if (pipe(fds) != 0) return;
        const pid_t parent = getpid();
        pid_ = fork();
        if (pid_ == 0) {
            close(fds[1]);
            char byte;
            while (read(fds[0], &byte, 1) < 0 && errno == EINTR) {
            }
            if (sig != 0) kill(parent, sig);
            _exit(0);
        }
        close(fds[0]);
        release_fd_ = fds[1];
    }
    ~held_child() { release(); }
    held_child(const held_child&) = delete;
    held_child& operator=(const held_child&) = delete;
    void release() {
        if (release_fd_ >= 0) {
            close(release_fd_);  // the child's read returns: it goes on
            release_fd_ = -1;
        }
    }
    pid_t pid() const { return pid_; }

private:
    pid_t pid_ = -1;
    int release_fd_ = -1;
};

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
    held_child late;
    ASSERT_GT(late.pid(), 0);
    detail::settle_children();
    EXPECT_TRUE(reaped().empty());
    late.release();
    wait_ended(late.pid());  // its SIGCHLD is pending now, for the pause
    full_waits.clear();
    detail::pause_one_tick(mask_);
    EXPECT_EQ(full_waits, std::vector<long>{}) << "the pause ran its whole tick";
    reap_children();
    EXPECT_EQ(reaped(), std::vector<std::string>{returned(late.pid())});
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
    // how long it lasted, in milliseconds (full_waits: its waits that ran to
    // their end). A held child is let go before it, and has ended.
    long refused_pause_ms(int pselect, int sigtimedwait = 0, held_child* child = nullptr) {
        detail::settle_children();
        pselect_error = pselect;
        sigtimedwait_error = sigtimedwait;
        if (child != nullptr) {
            child->release();
            wait_ended(child->pid());
        }
        full_waits.clear();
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
        full_waits.clear();
        const long took = refused_pause_ms(c.pselect, c.sigtimedwait);
        EXPECT_GE(took, TICK_MILLISECONDS - 10) << c.what;
        // One wait of one tick, not two in a row: told by the waits
        // themselves, not by the clock (a busy machine adds its delays).
        EXPECT_EQ(full_waits, std::vector<long>{TICK_MILLISECONDS}) << c.what;
    }
}

TEST_F(RefusedPause, AChildThatEndsDuringItShortensItAndIsLoggedOnce) {
    held_child late;
    ASSERT_GT(late.pid(), 0);
    refused_pause_ms(ENOSYS, 0, &late);
    EXPECT_EQ(full_waits, std::vector<long>{}) << "the pause ran its whole tick";
    reap_children();
    EXPECT_EQ(reaped(), std::vector<std::string>{returned(late.pid())});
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
    held_child stopper(SIGTERM);
    ASSERT_GT(stopper.pid(), 0);
    refused_pause_ms(ENOSYS, 0, &stopper);
    EXPECT_EQ(full_waits, std::vector<long>{}) << "the pause ran its whole tick";
    EXPECT_TRUE(watchdog_stop_requested()) << "the stop signal was taken and lost";
    close(watchdog_fd);
    watchdog_fd = -1;
    const timespec none{0, 0};
    while (sigtimedwait(&stop, nullptr, &none) == SIGTERM) {  // one left over goes before
    }                                                         // the mask is restored
}

}  // namespace
