// The daemon's connection to the system logger: one datagram per line on a
// socket of its own that is never allowed to block.
//
// What goes out is what the C library's syslog() sends for the same call,
// which differs between the C libraries the router firmware may ship:
//   glibc      "<PRI>Mmm dd hh:mm:ss IDENT: TEXT"        local time
//   uClibc-ng  "<PRI>Mmm dd hh:mm:ss IDENT: TEXT\0"      local time, the NUL is sent
//   musl       "<PRI>Mmm dd hh:mm:ss IDENT: TEXT\n"      UTC, newline unless TEXT has one
// The day of the month is padded with a blank, as strftime's %e does.
#include "log/log.hpp"

#include <sys/socket.h>
#include <sys/un.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace {

#if defined(__UCLIBC__)  // checked first: uClibc-ng defines __GLIBC__ too
constexpr bool LOCAL_TIME = true;
constexpr std::size_t TERMINATOR_ROOM = 1;  // the NUL byte goes out with the line
#elif defined(__GLIBC__)
constexpr bool LOCAL_TIME = true;
constexpr std::size_t TERMINATOR_ROOM = 0;
#else
constexpr bool LOCAL_TIME = false;
constexpr std::size_t TERMINATOR_ROOM = 0;  // the newline may take the last byte
#endif

struct log_connection {
    bool opened;  // log_open() was called: the daemon's own socket is used
    int fd;       // -1: no socket
    bool connected;
    int facility;
    char ident[LOG_IDENT_BYTES];
    const char* path;
};

log_connection the_log = {false, -1, false, LOG_USER, {}, LOG_SOCKET_PATH};

void disconnect() {
    if (the_log.fd >= 0) close(the_log.fd);
    the_log.fd = -1;
    the_log.connected = false;
}

// A fresh socket connected to the logger; false (and no socket) when there
// is no logger, as when the C library finds none.
bool connect_logger() {
    disconnect();
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::size_t length = std::strlen(the_log.path);
    if (length >= sizeof address.sun_path) return false;
    std::memcpy(address.sun_path, the_log.path, length + 1);
    the_log.fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (the_log.fd < 0) return false;
    if (connect(the_log.fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        disconnect();
        return false;
    }
    the_log.connected = true;
    return true;
}

bool send_now(const char* line, std::size_t length) {
    return send(the_log.fd, line, length, MSG_DONTWAIT | MSG_NOSIGNAL) >= 0;
}

// The logger went away (restarted: its old socket is closed).
bool lost_logger(int error) {
    return error == ECONNREFUSED || error == ECONNRESET || error == ENOTCONN || error == EPIPE;
}

void deliver(const char* line, std::size_t length) {
    if (!the_log.connected && !connect_logger()) return;
    if (send_now(line, length)) return;
    // Once more on a new connection if the logger was restarted; a full
    // queue or anything else drops the line.
    if (lost_logger(errno) && connect_logger()) (void)send_now(line, length);
}

}  // namespace

void log_open(const char* ident, int facility) {
    std::snprintf(the_log.ident, sizeof the_log.ident, "%s", ident);
    the_log.facility = facility;
    the_log.opened = true;
}

void log_line(int priority, const char* format, ...) {
    const int saved_errno = errno;
    std::va_list args;
    va_start(args, format);
    if (!the_log.opened) {
        vsyslog(priority, format, args);
    } else {
        if ((priority & LOG_FACMASK) == 0) priority |= the_log.facility;
        char line[LOG_LINE_BYTES];
        const std::size_t length =
            detail::log_format(line, priority, the_log.ident, std::time(nullptr), format, args);
        if (length > 0) deliver(line, length);
    }
    va_end(args);
    errno = saved_errno;
}

namespace detail {

void log_use_path(const char* path) {
    disconnect();
    the_log.path = path != nullptr ? path : LOG_SOCKET_PATH;
}

void log_reset() {
    disconnect();
    the_log.opened = false;
}

std::size_t log_format(char (&line)[LOG_LINE_BYTES], int priority, const char* ident,
                       std::time_t now, const char* format, std::va_list args) {
    static const char MONTHS[12][4] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                       "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    std::tm when{};
    if ((LOCAL_TIME ? localtime_r(&now, &when) : gmtime_r(&now, &when)) == nullptr) return 0;
    if (when.tm_mon < 0 || when.tm_mon > 11) return 0;
    const int head = std::snprintf(line, sizeof line, "<%d>%s %2d %02d:%02d:%02d %s: ", priority,
                                   MONTHS[when.tm_mon], when.tm_mday, when.tm_hour, when.tm_min,
                                   when.tm_sec, ident);
    if (head < 0 || static_cast<std::size_t>(head) + TERMINATOR_ROOM + 1 >= sizeof line) return 0;
    const std::size_t room = sizeof line - TERMINATOR_ROOM - static_cast<std::size_t>(head);
    const int text = std::vsnprintf(line + head, room, format, args);
    if (text < 0) return 0;
    // A text too long for the buffer is cut where the buffer ends.
    std::size_t length = static_cast<std::size_t>(head) +
                         (static_cast<std::size_t>(text) < room ? static_cast<std::size_t>(text)
                                                                : room - 1);
#if defined(__UCLIBC__)
    line[length++] = '\0';  // already there: vsnprintf ended the text with it
#elif !defined(__GLIBC__)
    if (line[length - 1] != '\n') line[length++] = '\n';
#endif
    return length;
}

}  // namespace detail
