// The observation phase of the check cycle: for each thing watched, how many
// check cycles in a row it has been wrong.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <type_traits>

struct config_handle;
struct process_watch;

// The load is handled in hundredths, as the kernel prints it: 15.00 is 1500.
constexpr std::int32_t LOAD_LIMIT_HUNDREDTHS = 1500;
constexpr std::int32_t LOAD_HUNDREDTHS_MAX = INT32_MAX;  // longer texts stop here
constexpr int ZOMBIE_LIMIT = 10;  // for "dropbear" and "chilli"
constexpr char CONFIG_PACKAGE[] = "zarvik";
constexpr char LOADAVG_FILE[] = "/proc/loadavg";
constexpr char ROUTE_FILE[] = "/proc/net/route";
constexpr char TUNNEL_NAME[] = "tun.zv";
constexpr std::size_t LOADAVG_READ_BYTES = 63;   // the kernel's line is shorter
constexpr std::size_t ROUTE_PIECE_BYTES = 512;   // the kernel writes 128-byte lines

// Consecutive check cycles in which each thing was wrong.
struct watch_state {
    std::int32_t high_load_cycles;
    std::int32_t cron_misses;
    std::int32_t ssh_misses;
    std::int32_t openvpn_misses;
    std::int32_t ntpclient_misses;
    std::int32_t chilli_misses;
    std::int32_t dnsmasq_misses;
    std::int32_t tm_tcp_misses;
    std::int32_t route_pulse_misses;
    std::int32_t route_reboot_misses;
};

// The settings, reloaded when the configuration file's mtime moves forward.
struct watch_settings {
    time_t config_mtime;  // 0 until the first reload
    bool router_mode;
    bool vpn_routing;
    bool own_vpn_service;
    bool chilli_enabled;
    bool tc_enabled;
};

static_assert(std::is_trivially_copyable_v<watch_state> && std::is_trivially_copyable_v<watch_settings>,
              "plain records: `{}` zeroes them");

void observe_phase(watch_state& state, watch_settings& settings);

// Looks up a process by name as find_process() does.
using process_finder = int (*)(const char* name, int zombie_limit);

// Answers every watch in one walk of the process table as walk_processes() does.
using process_walker = bool (*)(process_watch* watches, std::size_t count);

// The five-minute load average, the second field of /proc/loadavg, in
// hundredths rounded down (14.999 is 1499); 0 when the file can't be read or
// doesn't hold that field.
std::int32_t read_load_hundredths();

// True when some line of the routing table names the VPN tunnel.
bool vpn_route_present();

// On when the value holds '1' or "true" anywhere; nullptr is off.
bool is_enabled_value(const char* value);

// One more cycle wrong, or back to 0.
inline void count_cycle(std::int32_t& counter, bool wrong) { counter = wrong ? counter + 1 : 0; }

namespace detail {
std::int32_t parse_load_hundredths(const char* text, std::size_t len);
std::int32_t read_load_hundredths_from(const char* path);
bool route_table_has_tunnel(const char* path);
// The five flags from a loaded package (all off for nullptr).
void settings_from_config(config_handle* config, watch_settings& settings);
// observe_phase with each service looked up by a call of `find`: one walk of
// the table per lookup, as the cycle was made before the single walk.
void observe_with(watch_state& state, watch_settings& settings, process_finder find);
// observe_phase with every service answered by one call of `walk`.
void observe_walking(watch_state& state, watch_settings& settings, process_walker walk);
}  // namespace detail
