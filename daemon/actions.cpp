// The action phase: counters against thresholds, recovery actions as children
// that are started and forgotten (the main loop reaps them).
#include "daemon/actions.hpp"

#include <signal.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "log/log.hpp"
#include "watchdog/watchdog.hpp"

const action_row ACTION_TABLE[9] = {
    {&watch_state::cron_misses, MISS_LIMIT, "The cron process died, restarting",
     "/etc/init.d/cron", "restart", nullptr, nullptr},
    {&watch_state::ssh_misses, MISS_LIMIT, "The ssh process died, restarting",
     "/etc/init.d/dropbear", "restart", nullptr, nullptr},
    {&watch_state::openvpn_misses, MISS_LIMIT,
     "The openvpn process died, calling zarvik_init, restarting vpn",
     "/etc/init.d/zarvik", "start", "/etc/init.d/openvpn", "restart"},
    {&watch_state::route_pulse_misses, PULSE_AFTER_MISSES,
     "We have no VPN route, get new server via pulse", "/sbin/zv_pulse", "get_new", nullptr, nullptr},
    {&watch_state::route_reboot_misses, REBOOT_AFTER_MISSES,
     "We still have no VPN route, rebooting...", REBOOT_COMMAND, nullptr, nullptr, nullptr},
    {&watch_state::chilli_misses, MISS_LIMIT, "The chilli process died, restarting",
     "/etc/init.d/chilli", "restart", nullptr, nullptr},
    {&watch_state::tm_tcp_misses, MISS_LIMIT, "The tm_tcp process died, restarting",
     "/etc/tc/restart", nullptr, nullptr, nullptr},
    {&watch_state::ntpclient_misses, MISS_LIMIT, "The ntpclient process died, restarting",
     "/bin/sh", "/etc/hotplug.d/iface/20-ntpclient", nullptr, nullptr},
    {&watch_state::dnsmasq_misses, MISS_LIMIT, "The dnsmasq process died, restarting",
     "/etc/init.d/dnsmasq", "restart", nullptr, nullptr},
};

namespace {

// The child gets what a freshly started program expects: every disposition
// back to its default first (so a signal pending since the fork acts as it
// would on the program itself), then nothing blocked.
void reset_child_signals() {
    struct sigaction action {};
    action.sa_handler = SIG_DFL;
    sigemptyset(&action.sa_mask);
    for (int sig = 1; sig < NSIG; ++sig) (void)sigaction(sig, &action, nullptr);  // EINVAL for some: fine
    sigset_t none;
    sigemptyset(&none);
    (void)sigprocmask(SIG_SETMASK, &none, nullptr);
}

}  // namespace

void run_action(const char* path, const char* argument) {
    if (watchdog_stop_requested()) return;  // stopping: start nothing more
    const pid_t pid = fork();
    if (pid < 0) {
        log_line(LOG_CRIT, "Unable to fork child: %s", std::strerror(errno));
        return;
    }
    if (pid > 0) return;
    reset_child_signals();
    execl(path, path, argument, static_cast<char*>(nullptr));
    log_line(LOG_CRIT, "Unable to execute action: %s", std::strerror(errno));
    _exit(1);  // never back into the loop: no feed, no stop sequence, no atexit
}

void action_phase(watch_state& state, action_runner run) {
    for (const action_row& row : ACTION_TABLE) {
        std::int32_t& counter = state.*row.counter;
        if (counter < row.limit) continue;
        // Right before the message: once stopping, no row announces an
        // action that would then not be started.
        if (watchdog_stop_requested()) return;
        log_line(LOG_WARNING, "%s", row.message);
        run(row.path, row.argument);
        if (row.second_path != nullptr) run(row.second_path, row.second_argument);
        counter = 0;
    }
    if (state.high_load_cycles >= MISS_LIMIT) {
        if (watchdog_stop_requested()) return;
        log_line(LOG_EMERG, "Critical system load level, triggering reset!");
        // Again after the line, and after the request: a stop that came while
        // either was under way gets neither the short timeout nor the reboot.
        if (watchdog_stop_requested() || watchdog_emergency()) return;
        // No watchdog, or a driver that refused the short timeout: the
        // reboot command resets the router.
        if (!watchdog_stop_requested()) run(REBOOT_COMMAND, nullptr);
    }
}
