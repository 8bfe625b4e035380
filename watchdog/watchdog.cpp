// The watchdog device. The driver resets the board unless it is written to
// within its timeout; writing 'V' right before the close tells it the stop is
// orderly, and it disarms on the last close of the device.
#include "watchdog/watchdog.hpp"

#include <fcntl.h>
#include <linux/watchdog.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "log/log.hpp"

int watchdog_fd = -1;

namespace {

volatile std::sig_atomic_t stop_signal_seen = 0;

// Each timeout lives in its own variable: the driver writes back what it set.
int watchdog_timeout = WATCHDOG_TIMEOUT_SECONDS;
int emergency_timeout = EMERGENCY_TIMEOUT_SECONDS;

void on_terminate_signal(int) { stop_signal_seen = 1; }

void install_termination_handlers() {
    struct sigaction action {};
    action.sa_handler = on_terminate_signal;
    action.sa_flags = SA_RESTART | SA_NOCLDWAIT;
    sigemptyset(&action.sa_mask);
    for (const int sig : TERMINATION_SIGNALS) (void)sigaction(sig, &action, nullptr);
}

// With a watchdog the termination signals are taken only inside the main
// loop's pause, never in the middle of a log call, a feed or a fork.
sigset_t block_termination_signals() {
    sigset_t signals, before;
    sigemptyset(&signals);
    for (const int sig : TERMINATION_SIGNALS) sigaddset(&signals, sig);
    (void)sigprocmask(SIG_BLOCK, &signals, &before);
    return before;
}

}  // namespace

namespace detail {

board_name read_board_name_from(const char* path) {
    board_name board{};
    // The file lies in world-writable /tmp: a FIFO there must not hold the
    // start-up (the open would wait for a writer), nor a device act on open.
    // Only a regular file is read; anything else counts as no file.
    const int fd = open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) return board;
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        close(fd);
        return board;
    }
    board.opened = true;
    ssize_t n;
    do {
        n = read(fd, board.name, BOARD_NAME_READ_BYTES);
    } while (n < 0 && errno == EINTR);
    close(fd);
    // The last byte read goes, whatever it is: normally the trailing newline.
    board.name[n > 0 ? n - 1 : 0] = '\0';
    return board;
}

}  // namespace detail

bool board_is_excluded(const char* name) { return std::strcmp(name, EXCLUDED_BOARD) == 0; }

board_name read_board_name() { return detail::read_board_name_from(BOARD_NAME_FILE); }

void watchdog_arm() {
    log_line(LOG_INFO, "checking board name");
    const board_name board = read_board_name();
    if (board.opened) {
        log_line(LOG_INFO, "got board: [%s]", board.name);
        if (board_is_excluded(board.name)) {
            log_line(LOG_INFO, "Running on TL-WR1043ND v1 - will not use hardware watchdog");
            return;
        }
    }
    // Blocked before the open: a stop signal that comes once the device is
    // open, even before the handlers are in place, must end in the magic close
    // (the default action would leave the timer running into a reset).
    const sigset_t mask_before = block_termination_signals();
    // Close-on-exec: the driver disarms only on the last close, so a service
    // started by an action must not keep the device open.
    watchdog_fd = open(WATCHDOG_DEVICE, O_WRONLY | O_CLOEXEC);
    if (watchdog_fd < 0) {
        (void)sigprocmask(SIG_SETMASK, &mask_before, nullptr);  // no watchdog: as started
        return;
    }
    log_line(LOG_INFO, "Opened %s - polling every %i seconds", WATCHDOG_DEVICE,
           POLL_INTERVAL_SECONDS);
    install_termination_handlers();
    (void)ioctl(watchdog_fd, WDIOC_SETTIMEOUT, &watchdog_timeout);
}

void watchdog_feed() {
    static const char FEED_BYTE = 0;
    if (watchdog_fd >= 0) (void)!write(watchdog_fd, &FEED_BYTE, 1);  // the hardware judges
}

bool watchdog_emergency() {
    return watchdog_fd >= 0 && ioctl(watchdog_fd, WDIOC_SETTIMEOUT, &emergency_timeout) == 0;
}

void watchdog_record_stop() { stop_signal_seen = 1; }

bool watchdog_stop_requested() {
    if (watchdog_fd < 0) return false;
    if (stop_signal_seen) return true;
    sigset_t pending;
    if (sigpending(&pending) != 0) return false;
    for (const int sig : TERMINATION_SIGNALS)
        if (sigismember(&pending, sig) == 1) return true;
    return false;
}

void watchdog_stop_and_exit() {
    if (watchdog_fd >= 0) {
        log_line(LOG_INFO, "Stopping watchdog timer");
        static const char MAGIC_CLOSE = 'V';
        ssize_t n;
        do {
            n = write(watchdog_fd, &MAGIC_CLOSE, 1);
        } while (n < 0 && errno == EINTR);
        close(watchdog_fd);
        watchdog_fd = -1;
    }
    std::exit(0);
}
