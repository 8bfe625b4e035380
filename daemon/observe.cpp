// The observation phase: load, services, settings, VPN route, in that order.
#include "daemon/observe.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "config/config.hpp"
#include "log/log.hpp"
#include "proc/find_process.hpp"

namespace {

constexpr std::size_t CONFIG_PATH_BYTES = 128;

ssize_t read_retrying(int fd, char* buf, std::size_t len) {
    ssize_t n;
    do {
        n = read(fd, buf, len);
    } while (n < 0 && errno == EINTR);
    return n;
}

void apply_lookup(std::int32_t& counter, int pid) { count_cycle(counter, pid < 0); }

bool is_blank(char c) { return c == ' ' || c == '\t'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

void refresh_settings(watch_settings& settings) {
    char path[CONFIG_PATH_BYTES];
    std::snprintf(path, sizeof path, "/etc/config/%s", CONFIG_PACKAGE);
    struct stat st;
    if (stat(path, &st) != 0) return;  // no file: the last settings stay
    if (settings.config_mtime != 0 && settings.config_mtime >= st.st_mtime) return;
    settings.config_mtime = st.st_mtime;
    log_line(LOG_INFO, "zarvik config changed, reloading");
    config_handle* config = config_load(CONFIG_PACKAGE);
    detail::settings_from_config(config, settings);
    config_release(config);
}

}  // namespace

namespace detail {

// The kernel writes "%lu.%02lu %lu.%02lu %lu.%02lu %u/%u %u\n". Only digits
// with an optional fraction are taken: no sign, exponent, "inf" or "nan".
// Digits past the hundredths are dropped; a value too long for the counter
// stays at LOAD_HUNDREDTHS_MAX.
std::int32_t parse_load_hundredths(const char* text, std::size_t len) {
    len = strnlen(text, len);  // text ends at a NUL byte
    std::size_t i = 0;
    while (i < len && is_blank(text[i])) ++i;
    const std::size_t first = i;
    while (i < len && !is_blank(text[i]) && text[i] != '\n') ++i;
    if (i == first || i == len || !is_blank(text[i])) return 0;
    while (i < len && is_blank(text[i])) ++i;
    if (i == len || !is_digit(text[i])) return 0;
    std::int32_t value = 0;
    auto shift_in = [&value](int digit) {
        value = value > (LOAD_HUNDREDTHS_MAX - digit) / 10 ? LOAD_HUNDREDTHS_MAX : value * 10 + digit;
    };
    for (; i < len && is_digit(text[i]); ++i) shift_in(text[i] - '0');
    int fraction_digits = 0;
    if (i < len && text[i] == '.') {
        for (++i; i < len && is_digit(text[i]) && fraction_digits < 2; ++i, ++fraction_digits)
            shift_in(text[i] - '0');
    }
    for (; fraction_digits < 2; ++fraction_digits) shift_in(0);
    return value;
}

std::int32_t read_load_hundredths_from(const char* path) {
    const int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return 0;
    char buf[LOADAVG_READ_BYTES];
    const ssize_t n = read_retrying(fd, buf, sizeof buf);
    close(fd);
    return n > 0 ? parse_load_hundredths(buf, static_cast<std::size_t>(n)) : 0;
}

bool route_table_has_tunnel(const char* path) {
    const int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        log_line(LOG_CRIT, "unable to open /proc/net/route: %s", std::strerror(errno));
        return false;
    }
    // Each piece is searched by itself: the kernel hands out whole 128-byte
    // lines, so a 512-byte piece never splits an interface name.
    char piece[ROUTE_PIECE_BYTES + 1];
    bool found = false;
    while (!found) {
        const ssize_t n = read_retrying(fd, piece, ROUTE_PIECE_BYTES);
        if (n <= 0) break;  // the end, or a failed read: never retried
        piece[n] = '\0';
        found = std::strstr(piece, TUNNEL_NAME) != nullptr;
    }
    close(fd);
    return found;
}

void settings_from_config(config_handle* config, watch_settings& settings) {
    if (config == nullptr) {
        settings.router_mode = settings.vpn_routing = settings.own_vpn_service = false;
        settings.chilli_enabled = settings.tc_enabled = false;
        return;
    }
    const char* mode = config_get(config, CONFIG_PACKAGE, "network", "mode");
    settings.router_mode = mode != nullptr && std::strstr(mode, "router") != nullptr;
    settings.vpn_routing = is_enabled_value(config_get(config, CONFIG_PACKAGE, "network", "vpn_routing"));
    const char* service = config_get(config, CONFIG_PACKAGE, "network", "vpn_service");
    settings.own_vpn_service = service != nullptr && std::strstr(service, "zvvpn") != nullptr;
    settings.chilli_enabled = is_enabled_value(config_get(config, CONFIG_PACKAGE, "network", "chilli"));
    settings.tc_enabled = is_enabled_value(config_get(config, CONFIG_PACKAGE, "tc", "enable"));
}

}  // namespace detail

std::int32_t read_load_hundredths() { return detail::read_load_hundredths_from(LOADAVG_FILE); }

bool vpn_route_present() { return detail::route_table_has_tunnel(ROUTE_FILE); }

bool is_enabled_value(const char* value) {
    return value != nullptr && (std::strchr(value, '1') != nullptr || std::strstr(value, "true") != nullptr);
}

namespace {

// The services of the cycle, in the order of their checks.
enum service { CRON, DROPBEAR, OPENVPN, NTPCLIENT, CHILLI, DNSMASQ, TM_TCP, SERVICE_COUNT };

struct service_lookup {
    const char* name;
    int zombie_limit;
};

constexpr service_lookup SERVICES[SERVICE_COUNT] = {
    {"crond", 0},  {"dropbear", ZOMBIE_LIMIT}, {"openvpn", 0}, {"ntpclient", 0},
    {"chilli", ZOMBIE_LIMIT}, {"dnsmasq", 0}, {"tm_tcp", 0},
};

void observe_load(watch_state& state) {
    count_cycle(state.high_load_cycles, read_load_hundredths() >= LOAD_LIMIT_HUNDREDTHS);
}

// The phase after the load; `lookup(service)` answers as find_process() does.
template <class Lookup>
void observe_services(watch_state& state, watch_settings& settings, Lookup lookup) {
    apply_lookup(state.cron_misses, lookup(CRON));
    apply_lookup(state.ssh_misses, lookup(DROPBEAR));
    refresh_settings(settings);
    if (settings.router_mode) {
        if (settings.own_vpn_service)
            state.openvpn_misses = 0;
        else
            apply_lookup(state.openvpn_misses, lookup(OPENVPN));
    }
    apply_lookup(state.ntpclient_misses, lookup(NTPCLIENT));
    if (settings.chilli_enabled) {
        apply_lookup(state.chilli_misses, lookup(CHILLI));
        apply_lookup(state.dnsmasq_misses, lookup(DNSMASQ));
        if (settings.tc_enabled) {
            if (settings.own_vpn_service)
                state.tm_tcp_misses = 0;
            else
                apply_lookup(state.tm_tcp_misses, lookup(TM_TCP));
        }
    }
    if (settings.vpn_routing) {
        const bool missing = !vpn_route_present();
        count_cycle(state.route_pulse_misses, missing);
        count_cycle(state.route_reboot_misses, missing);
    }
}

}  // namespace

void observe_phase(watch_state& state, watch_settings& settings) {
    detail::observe_walking(state, settings, walk_processes);
}

void detail::observe_with(watch_state& state, watch_settings& settings, process_finder find) {
    observe_load(state);
    observe_services(state, settings,
                     [find](service s) { return find(SERVICES[s].name, SERVICES[s].zombie_limit); });
}

// The table is walked once, after the load and before the first lookup, as
// the first lookup walked it; the settings, refreshed between the lookups,
// still decide which answers are applied. The table is taken as unchanged for
// the length of the cycle.
void detail::observe_walking(watch_state& state, watch_settings& settings, process_walker walk) {
    observe_load(state);
    process_watch watches[SERVICE_COUNT];
    for (int s = 0; s < SERVICE_COUNT; ++s) {
        watches[s].name = SERVICES[s].name;
        watches[s].zombie_limit = SERVICES[s].zombie_limit;
    }
    const bool walked = walk(watches, SERVICE_COUNT);
    const int walk_error = errno;
    observe_services(state, settings, [&](service s) {
        if (walked) return watch_result(watches[s]);
        // One line per lookup that would have run, as the separate lookups log.
        log_line(LOG_CRIT, "Unable to open /proc: %s", std::strerror(walk_error));
        return -1;
    });
}
