// zv_watchd: the router's supervision daemon. `zv_watchd running` asks whether
// another instance runs; any other invocation starts the daemon in the
// foreground of whatever started it.
#include <sys/socket.h>
#include <syslog.h>

#include <cerrno>
#include <cstring>

#include "log/log.hpp"
#include "daemon/loop.hpp"
#include "proc/find_process.hpp"
#include "watchdog/watchdog.hpp"

namespace {
constexpr char DAEMON_NAME[] = "zv_watchd";  // also the kernel's name for the process
}

int main(int argc, char** argv) {
    // The query keeps the C library's syslog() with the system's defaults.
    if (argc > 1 && std::strcmp(argv[1], "running") == 0)
        return find_process(DAEMON_NAME, 0) == -1 ? 1 : 0;

    log_open(DAEMON_NAME, LOG_DAEMON);

    // Never used, never closed: it stays open for the life of the daemon and
    // is inherited by every child, which the firmware's scripts expect.
    if (socket(AF_INET, SOCK_DGRAM, 0) < 0) {
        log_line(LOG_ERR, "Can not open wireless control socket: %s", std::strerror(errno));
        return 1;
    }

    watchdog_arm();
    main_loop();
}
