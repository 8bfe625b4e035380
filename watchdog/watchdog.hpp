// The hardware watchdog: board check, arming, feeding, the emergency timeout
// and the orderly stop.
#pragma once

#include <csignal>
#include <cstddef>

constexpr char WATCHDOG_DEVICE[] = "/dev/watchdog";
constexpr char BOARD_NAME_FILE[] = "/tmp/sysinfo/board_name";
constexpr char EXCLUDED_BOARD[] = "tl-wr1043nd";   // its watchdog is not to be used
constexpr int WATCHDOG_TIMEOUT_SECONDS = 30;
constexpr int EMERGENCY_TIMEOUT_SECONDS = 1;
constexpr int POLL_INTERVAL_SECONDS = 5;           // as announced; the loop's own tick
constexpr std::size_t BOARD_NAME_READ_BYTES = 256;

// The device descriptor; negative when there is no watchdog. Written only by
// watchdog_arm() and watchdog_stop_and_exit(), both from the main loop.
extern int watchdog_fd;

// The signals that stop the daemon, in the order their handlers are installed.
constexpr int TERMINATION_SIGNALS[] = {SIGHUP, SIGINT, SIGPIPE, SIGTERM, SIGUSR1, SIGUSR2};

// Board check, then open and arm the device. With a watchdog, the termination
// signals get a handler that only records them, and are blocked outside the
// main loop's pause (the loop runs the stop sequence).
void watchdog_arm();

// One zero byte; never 'V', which would announce an orderly stop.
void watchdog_feed();

// Shortens the timeout to one second: the board resets within the next pause.
// False when there is no watchdog or the driver refused (its shortest timeout
// is longer, or it cannot change the timeout at all).
bool watchdog_emergency();

// A termination signal taken by other means than its handler (a wait that
// takes signals instead of delivering them): the stop as if delivered.
void watchdog_record_stop();

// True once a termination signal has arrived (delivered or still pending).
// Always false without a watchdog: those signals then keep their default action.
bool watchdog_stop_requested();

// The stop sequence: "Stopping watchdog timer", the magic 'V', close, exit 0.
[[noreturn]] void watchdog_stop_and_exit();

struct board_name {
    bool opened;                           // false: no regular board-name file, name is empty
    char name[BOARD_NAME_READ_BYTES];      // at most 255 characters
};

board_name read_board_name();

// The one board whose watchdog is not used, named exactly (case and all).
bool board_is_excluded(const char* name);

namespace detail {
board_name read_board_name_from(const char* path);
}  // namespace detail
