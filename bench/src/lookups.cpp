// The lookup benchmark driver. Runs inside a sandbox whose PID namespace holds
// the process table made by spawn_table, and asks the daemon's seven
// questions of a check cycle four ways:
//   ours   find_process() from the daemon's own code, linked in;
//   floor  floor_lookup(), the same walk with the fewest system calls;
//   pgrep  seven runs of `pgrep -x NAME` (procps);
//   pidof  seven runs of `busybox pidof NAME`.
// and the whole observation phase three ways:
//   seven      the phase as it was: one walk of the table per lookup
//              (detail::observe_with with find_process);
//   walk       the daemon's observe_phase: one walk answers all seven;
//   walkfloor  one bare walk that opens and reads each status head once.
// The sandbox's configuration switches every check on.
//
//   lookups count                  processes and zombies in /proc, as this program sees it
//   lookups check                  the answers of all four, and the counters of both
//                                  phases; status 1 if they disagree
//   lookups time REPEATS [CONTENDER...]
//                                  median/min/max microseconds per cycle, contenders interleaved
//   lookups callgrind ours|floor K K cycles with callgrind collection on (run under
//                                  valgrind --tool=callgrind --collect-atstart=no)
//   lookups callgrind pgrep|pidof  instructions of the seven runs, each under callgrind
#include <dirent.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>
#include <valgrind/callgrind.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "daemon/observe.hpp"
#include "floor.h"
#include "proc/find_process.hpp"

extern char** environ;

namespace {

struct lookup {
    const char* name;
    int zombie_limit;
};

// The order and zombie limits of the check cycle.
constexpr lookup CYCLE[] = {{"crond", 0},  {"dropbear", 10}, {"openvpn", 0}, {"ntpclient", 0},
                            {"chilli", 10}, {"dnsmasq", 0},  {"tm_tcp", 0}};

constexpr const char* PGREP = "/usr/bin/pgrep";
constexpr const char* BUSYBOX = "/usr/bin/busybox";

volatile int sink;  // keeps the answers alive

double now_us() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec * 1e6 + ts.tv_nsec / 1e3;
}

// Runs argv with stdout and stderr to `out` (or /dev/null); returns its exit status.
int run(const std::vector<const char*>& argv, const char* out = "/dev/null") {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, out, O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    std::vector<char*> args;
    for (const char* a : argv) args.push_back(const_cast<char*>(a));
    args.push_back(nullptr);
    pid_t pid;
    const int err = posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (err != 0) {
        std::fprintf(stderr, "lookups: cannot start %s: %s\n", args[0], std::strerror(err));
        std::exit(111);
    }
    int status;
    while (waitpid(pid, &status, 0) < 0)
        if (errno != EINTR) std::exit(111);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

std::vector<const char*> tool_argv(const std::string& tool, const char* name) {
    if (tool == "pgrep") return {PGREP, "-x", name};
    return {BUSYBOX, "pidof", name};
}

// One check cycle's lookups; noinline so that callgrind and perf see them whole.
__attribute__((noinline)) void cycle_ours() {
    for (const lookup& l : CYCLE) sink = find_process(l.name, l.zombie_limit);
}
__attribute__((noinline)) void cycle_floor() {
    for (const lookup& l : CYCLE) sink = floor_lookup(l.name, l.zombie_limit);
}
// Each phase keeps its own records, as the daemon's main loop does.
watch_state seven_state, walk_state;
watch_settings seven_settings, walk_settings;
__attribute__((noinline)) void phase_seven() {
    detail::observe_with(seven_state, seven_settings, find_process);
}
__attribute__((noinline)) void phase_walk() { observe_phase(walk_state, walk_settings); }
__attribute__((noinline)) void phase_floor() { sink = floor_walk(); }
void cycle_tool(const std::string& tool) {
    for (const lookup& l : CYCLE) sink = run(tool_argv(tool, l.name));
}

void cycle(const std::string& contender) {
    if (contender == "ours")
        cycle_ours();
    else if (contender == "floor")
        cycle_floor();
    else if (contender == "seven")
        phase_seven();
    else if (contender == "walk")
        phase_walk();
    else if (contender == "walkfloor")
        phase_floor();
    else
        cycle_tool(contender);
}

int count() {
    DIR* dir = opendir("/proc");
    if (dir == nullptr) return 1;
    int processes = 0, zombies = 0;
    while (const dirent* e = readdir(dir)) {
        if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
        ++processes;
        char path[300], head[256];
        std::snprintf(path, sizeof path, "/proc/%s/status", e->d_name);
        FILE* f = std::fopen(path, "r");
        if (f == nullptr) continue;
        const std::size_t n = std::fread(head, 1, sizeof head - 1, f);
        std::fclose(f);
        head[n] = '\0';
        if (std::strstr(head, "State:\tZ") != nullptr) ++zombies;
    }
    closedir(dir);
    std::printf("processes\t%d\nzombies\t%d\n", processes, zombies);
    return 0;
}

int check() {
    int bad = 0;
    std::printf("%-10s %6s %6s %6s %6s\n", "name", "ours", "floor", "pgrep", "pidof");
    for (const lookup& l : CYCLE) {
        const int ours = find_process(l.name, l.zombie_limit);
        const int floor = floor_lookup(l.name, l.zombie_limit);
        // The tools answer only "is there one" (exit 0) and cannot count zombies;
        // with the table's 3 "dropbear" zombies, below the limit, all agree.
        const int pgrep = run(tool_argv("pgrep", l.name));
        const int pidof = run(tool_argv("pidof", l.name));
        std::printf("%-10s %6d %6d %6s %6s\n", l.name, ours, floor, pgrep == 0 ? "found" : "none",
                    pidof == 0 ? "found" : "none");
        if (ours != floor || (ours >= 0) != (pgrep == 0) || (ours >= 0) != (pidof == 0)) ++bad;
    }
    // Both phases from the same counters, over the same table.
    for (int i = 0; i < 2; ++i) {
        phase_seven();
        phase_walk();
    }
    const watch_state& a = seven_state;
    const watch_state& b = walk_state;
    std::printf("phase counters (seven walks / one walk): cron %d/%d ssh %d/%d openvpn %d/%d ntpclient %d/%d "
                "chilli %d/%d dnsmasq %d/%d tm_tcp %d/%d\n",
                a.cron_misses, b.cron_misses, a.ssh_misses, b.ssh_misses, a.openvpn_misses, b.openvpn_misses,
                a.ntpclient_misses, b.ntpclient_misses, a.chilli_misses, b.chilli_misses, a.dnsmasq_misses,
                b.dnsmasq_misses, a.tm_tcp_misses, b.tm_tcp_misses);
    if (std::memcmp(&a, &b, sizeof a) != 0) ++bad;
    if (!walk_settings.router_mode || !walk_settings.chilli_enabled || !walk_settings.tc_enabled ||
        walk_settings.own_vpn_service) {
        std::printf("not every check is on\n");
        ++bad;
    }
    seven_state = walk_state = watch_state{};
    return bad == 0 ? 0 : 1;
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    const std::size_t n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

bool is_tool(const std::string& contender) { return contender == "pgrep" || contender == "pidof"; }

// Per contender: median, min and max microseconds per cycle. Then, for every
// pair, the median of the per-round ratios: both sides of a ratio ran within
// the same round, so a slow phase of a shared machine hits both.
//
// A round runs the tools first, then the in-process contenders, and every
// other round reverses both groups: "pgrep pidof ours floor", then "pidof
// pgrep floor ours". So ours and floor each follow the exit of a tool's
// process in half of the rounds (that exit leaves work behind in the kernel
// which slows whatever runs next) and each other in the other half.
int time_all(int repeats, std::vector<std::string> contenders) {
    if (contenders.empty()) contenders = {"ours", "floor", "pgrep", "pidof"};
    const std::size_t k = contenders.size();
    std::vector<std::size_t> tools, inproc;
    for (std::size_t i = 0; i < k; ++i) (is_tool(contenders[i]) ? tools : inproc).push_back(i);
    std::vector<std::vector<double>> samples(k);
    for (const std::string& c : contenders) cycle(c);  // warm the caches once
    for (int r = 0; r < repeats; ++r) {
        std::vector<std::size_t> order;
        for (const auto* group : {&tools, &inproc}) {
            std::vector<std::size_t> g = *group;
            if (r % 2) std::reverse(g.begin(), g.end());
            order.insert(order.end(), g.begin(), g.end());
        }
        for (const std::size_t i : order) {
            const double t0 = now_us();
            cycle(contenders[i]);
            samples[i].push_back(now_us() - t0);
        }
    }
    for (std::size_t i = 0; i < k; ++i) {
        const auto& s = samples[i];
        std::printf("%s\t%.1f\t%.1f\t%.1f\n", contenders[i].c_str(), median(s),
                    *std::min_element(s.begin(), s.end()), *std::max_element(s.begin(), s.end()));
    }
    for (std::size_t a = 0; a < k; ++a) {
        for (std::size_t b = 0; b < k; ++b) {
            if (a == b) continue;
            std::vector<double> ratios;
            for (int r = 0; r < repeats; ++r) ratios.push_back(samples[a][r] / samples[b][r]);
            std::printf("ratio\t%s/%s\t%.3f\n", contenders[a].c_str(), contenders[b].c_str(), median(ratios));
        }
    }
    return 0;
}

// Instructions counted by callgrind, from its log ("Collected : N").
long long collected(const char* log) {
    FILE* f = std::fopen(log, "r");
    if (f == nullptr) return -1;
    char line[512];
    long long total = -1;
    while (std::fgets(line, sizeof line, f) != nullptr) {
        const char* p = std::strstr(line, "Collected :");
        if (p != nullptr) total = std::atoll(p + std::strlen("Collected :"));
    }
    std::fclose(f);
    return total;
}

int callgrind_cycles(const std::string& contender, int k) {
    cycle(contender);  // lazy binding and first-touch work stay out of the count
    CALLGRIND_TOGGLE_COLLECT;
    for (int i = 0; i < k; ++i) cycle(contender);
    CALLGRIND_TOGGLE_COLLECT;
    return 0;
}

int callgrind_tool(const std::string& tool) {
    long long total = 0;
    for (const lookup& l : CYCLE) {
        const std::string log = std::string("/zvout/callgrind.") + tool + "." + l.name + ".log";
        std::vector<const char*> argv = {"/usr/bin/valgrind", "--tool=callgrind",
                                         "--callgrind-out-file=/dev/null"};
        const std::string log_opt = "--log-file=" + log;
        argv.push_back(log_opt.c_str());
        for (const char* a : tool_argv(tool, l.name)) argv.push_back(a);
        run(argv);
        const long long n = collected(log.c_str());
        if (n < 0) {
            std::fprintf(stderr, "lookups: no instruction count in %s\n", log.c_str());
            return 1;
        }
        total += n;
    }
    std::printf("%s\t%lld\n", tool.c_str(), total);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    const std::string mode = argc > 1 ? argv[1] : "";
    if (mode == "count") return count();
    if (mode == "check") return check();
    if (mode == "time" && argc >= 3) return time_all(std::atoi(argv[2]), {argv + 3, argv + argc});
    if (mode == "callgrind" && argc == 4) return callgrind_cycles(argv[2], std::atoi(argv[3]));
    if (mode == "callgrind" && argc == 3) return callgrind_tool(argv[2]);
    std::fprintf(stderr,
                 "usage: lookups count | check | time REPEATS [CONTENDER...] | callgrind ours|floor CYCLES | callgrind pgrep|pidof\n");
    return 2;
}
