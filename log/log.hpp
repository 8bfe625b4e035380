// The daemon's own connection to the system logger. It sends the very bytes
// the C library's syslog() would send, but through a socket that never
// blocks: a logger that is alive but not reading must never hold up a feed of
// the watchdog or the orderly stop. A line that cannot be sent at once is
// dropped; a logger that was restarted is reconnected.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <ctime>

constexpr char LOG_SOCKET_PATH[] = "/dev/log";
// The C libraries' own line buffer: a longer line is cut to it.
constexpr std::size_t LOG_LINE_BYTES = 1024;
constexpr std::size_t LOG_IDENT_BYTES = 32;

// From now on log_line() sends through the daemon's own socket, as
// openlog(ident, 0, facility) followed by syslog() would. Connects lazily.
void log_open(const char* ident, int facility);

// One line at `priority` (a level, optionally with a facility). Before
// log_open() it goes to the C library's syslog(), with the system's default
// identity and facility. Keeps errno.
void log_line(int priority, const char* format, ...) __attribute__((format(printf, 2, 3)));

namespace detail {
// The socket path in place of /dev/log (tests: a socket of their own); the
// string must outlive its use. nullptr: /dev/log again.
void log_use_path(const char* path);

// Closes the daemon's socket and forgets log_open() (tests).
void log_reset();

// The line syslog() of the C library built into this program would send for
// `priority` (with the facility already in it), identity `ident`, at `now`.
// Returns its length in bytes, 0 when the format fails. Never writes past
// LOG_LINE_BYTES.
std::size_t log_format(char (&line)[LOG_LINE_BYTES], int priority, const char* ident,
                       std::time_t now, const char* format, std::va_list args);
}  // namespace detail
