// The main loop. Signals are taken only inside the pause (pselect with the
// signals unblocked), so the handlers never interrupt a log call, a feed or a
// fork. A stop signal that arrives while the loop works ends the next pause at
// once; a child that finished while the loop worked is reaped right before
// the pause, which then sleeps its whole tick unless a child ends during it.
// Where the kernel refuses pselect, the same signals end the tick through
// sigtimedwait; the loop never runs without pausing.
#include "daemon/loop.hpp"

#include <sys/select.h>
#include <sys/wait.h>
#include <syslog.h>

#include <cerrno>
#include <csignal>

#include "daemon/actions.hpp"
#include "daemon/observe.hpp"
#include "log/log.hpp"
#include "watchdog/watchdog.hpp"

static_assert(TICK_MILLISECONDS > 0, "the tick must be positive");

namespace {

volatile std::sig_atomic_t child_signal_seen = 0;

void on_child_signal(int) { child_signal_seen = 1; }

void run_check_cycle(watch_state& state, watch_settings& settings) {
    observe_phase(state, settings);
    if (!watchdog_stop_requested()) action_phase(state, run_action);
}

}  // namespace

namespace detail {

void install_child_handler() {
    struct sigaction action {};
    action.sa_handler = on_child_signal;
    action.sa_flags = 0;  // no SA_RESTART, no SA_NOCLDWAIT: children are reaped by hand
    sigemptyset(&action.sa_mask);
    (void)sigaction(SIGCHLD, &action, nullptr);
    sigset_t blocked;
    sigemptyset(&blocked);
    sigaddset(&blocked, SIGCHLD);
    (void)sigprocmask(SIG_BLOCK, &blocked, nullptr);
}

// The signal mask of the pause: the one the daemon runs with, less the
// signals it handles.
sigset_t pause_mask() {
    sigset_t mask;
    sigprocmask(SIG_BLOCK, nullptr, &mask);
    sigdelset(&mask, SIGCHLD);
    for (const int sig : TERMINATION_SIGNALS) sigdelset(&mask, sig);
    return mask;
}

void settle_children() {
    sigset_t child;
    sigemptyset(&child);
    sigaddset(&child, SIGCHLD);
    const struct timespec no_wait = {0, 0};
    (void)sigtimedwait(&child, nullptr, &no_wait);  // fails or not: the reaping follows
    // Taken first, reaped second: a child that ends in between raises
    // SIGCHLD anew and is not lost.
    reap_children();
}

// One tick's pause. A caught signal ends it early; the rest is not slept.
void pause_one_tick(const sigset_t& mask) {
    static const struct timespec TICK = {TICK_MILLISECONDS / 1000,
                                         (TICK_MILLISECONDS % 1000) * 1000000L};
    if (pselect(0, nullptr, nullptr, nullptr, &TICK, &mask) == 0) return;
    if (errno == EINTR && (child_signal_seen || watchdog_stop_requested())) return;
    // No pause (a kernel or emulator without pselect, no memory, or a wake-up
    // that no signal of ours caused; each of them returns at once): the tick
    // is waited another way, which the same signals end, taken by
    // sigtimedwait instead of by their handlers.
    sigset_t wake;
    sigemptyset(&wake);
    sigaddset(&wake, SIGCHLD);
    for (const int sig : TERMINATION_SIGNALS) sigaddset(&wake, sig);
    const int sig = sigtimedwait(&wake, nullptr, &TICK);
    if (sig > 0) {
        if (sig != SIGCHLD) watchdog_record_stop();
        return;  // a SIGCHLD taken here: the loop reaps right after the pause
    }
    if (errno == EAGAIN) return;  // the tick is over
    // That failed too: nothing ends the tick early, but the loop does not spin.
    (void)nanosleep(&TICK, nullptr);
}

}  // namespace detail

void reap_children() {
    child_signal_seen = 0;
    for (;;) {
        const pid_t pid = waitpid(-1, nullptr, WNOHANG);
        if (pid > 0) {
            log_line(LOG_INFO, "Child returned (pid %d)", static_cast<int>(pid));
            continue;
        }
        if (pid < 0 && errno == EINTR) continue;
        return;  // 0: none finished yet; ECHILD: none left
    }
}

void main_loop() {
    detail::install_child_handler();
    const sigset_t mask = detail::pause_mask();
    watch_state state{};
    watch_settings settings{};
    for (int tick = 1;; ++tick) {
        if (tick >= CHECK_EVERY_TICKS) {
            run_check_cycle(state, settings);
            tick = 0;
        }
        if (watchdog_stop_requested()) watchdog_stop_and_exit();
        watchdog_feed();
        detail::settle_children();
        detail::pause_one_tick(mask);
        reap_children();
        if (watchdog_stop_requested()) watchdog_stop_and_exit();
    }
}
