// The observation phase on the emulated big-endian board: the init of a
// throw-away initramfs (bench/board-cycle.sh), linked statically. It fills the
// board's process table up to TOTAL entries as the bench's spawn_table does
// (sleepers, every fifth a zombie, three "dropbear" zombies in the middle,
// "crond", "dropbear" and "ntpclient" last, the four other services absent),
// switches every check on and times, round by round and interleaved:
//   seven      the phase with one walk of the table per lookup, as it was;
//   walk       the daemon's observe_phase, one walk for all seven;
//   walkfloor  one bare walk reading each status head.
// It prints "RESULT ..." lines on the console and ends; the kernel then
// panics on the lost init and the emulator, started with -no-reboot, exits.
//
// Kernel command line: zv.total=N (default 1000), zv.rounds=N (default 15).
#include <errno.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "daemon/observe.hpp"
#include "floor.h"
#include "proc/find_process.hpp"

namespace {

constexpr int MAX_ROUNDS = 64;
constexpr const char* CONTENDERS[] = {"seven", "walk", "walkfloor"};
constexpr int CONTENDER_COUNT = 3;

volatile int sink;

double now_ms() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec * 1e3 + ts.tv_nsec / 1e6;
}

void fail(const char* what) {
    std::printf("RESULT error %s: %s\n", what, std::strerror(errno));
    std::fflush(stdout);
    for (;;) pause();  // the harness's deadline ends the board
}

long option(const char* name, long fallback) {
    char line[512] = {};
    FILE* f = std::fopen("/proc/cmdline", "r");
    if (f == nullptr) return fallback;
    const bool got = std::fgets(line, sizeof line, f) != nullptr;
    std::fclose(f);
    if (!got) return fallback;
    const char* p = std::strstr(line, name);
    return p != nullptr ? std::atol(p + std::strlen(name)) : fallback;
}

// Numeric entries of /proc: the bare walk reads every one of them.
int numeric_entries() { return floor_walk(); }

void spawn(const char* name, bool zombie) {
    if (prctl(PR_SET_NAME, name, 0, 0, 0) != 0) fail("prctl");
    const pid_t pid = fork();
    if (pid < 0) fail("fork");
    if (pid == 0) {
        if (zombie) _exit(0);
        for (;;) pause();
    }
    if (zombie) {
        siginfo_t info;
        while (waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) != 0)
            if (errno != EINTR) fail("waitid");
    }
}

void fill_table(long total) {
    const long fillers = total - numeric_entries() - 3;
    const long zombies = total / 5;
    const long every = zombies > 0 ? fillers / zombies : 0;
    long made = 0, dropbear = 0;
    for (long i = 0; i < fillers; ++i) {
        const bool zombie = every > 0 && i % every == every - 1 && made < zombies;
        const char* name = zombie ? "worker" : "sleeper";
        if (zombie && dropbear < 3 && i >= fillers / 2) {
            name = "dropbear";
            ++dropbear;
        }
        spawn(name, zombie);
        made += zombie;
    }
    for (const char* name : {"crond", "dropbear", "ntpclient"}) spawn(name, false);
    prctl(PR_SET_NAME, "board_cycle", 0, 0, 0);
}

watch_state seven_state, walk_state;
watch_settings seven_settings, walk_settings;

void run(int contender) {
    if (contender == 0)
        detail::observe_with(seven_state, seven_settings, find_process);
    else if (contender == 1)
        observe_phase(walk_state, walk_settings);
    else
        sink = floor_walk();
}

double median(double* v, int n) {
    std::sort(v, v + n);
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

}  // namespace

int main() {
    if (getpid() != 1) {
        std::fprintf(stderr, "board_cycle: the init of the emulated board only\n");
        return 2;
    }
    mkdir("/proc", 0555);
    if (mount("proc", "/proc", "proc", 0, nullptr) != 0) fail("mount /proc");
    setvbuf(stdout, nullptr, _IOLBF, 0);
    const long total = option("zv.total=", 1000);
    int rounds = static_cast<int>(option("zv.rounds=", 15));
    if (rounds < 1 || rounds > MAX_ROUNDS) rounds = 15;
    fill_table(total);

    // Every check on, no configuration file: the settings stay as set.
    for (watch_settings* s : {&seven_settings, &walk_settings}) {
        s->router_mode = s->vpn_routing = s->chilli_enabled = s->tc_enabled = true;
        s->own_vpn_service = false;
    }
    for (int c = 0; c < CONTENDER_COUNT; ++c) run(c);  // warm up
    const bool same = std::memcmp(&seven_state, &walk_state, sizeof seven_state) == 0;
    std::printf("RESULT table processes=%d counters_agree=%s ssh_misses=%d chilli_misses=%d cron_misses=%d\n",
                numeric_entries(), same ? "yes" : "no", walk_state.ssh_misses, walk_state.chilli_misses,
                walk_state.cron_misses);

    static double samples[CONTENDER_COUNT][MAX_ROUNDS];
    static double ratios[MAX_ROUNDS], floor_ratios[MAX_ROUNDS];
    for (int r = 0; r < rounds; ++r) {
        for (int k = 0; k < CONTENDER_COUNT; ++k) {
            const int c = r % 2 ? CONTENDER_COUNT - 1 - k : k;
            const double t0 = now_ms();
            run(c);
            samples[c][r] = now_ms() - t0;
        }
        ratios[r] = samples[0][r] / samples[1][r];
        floor_ratios[r] = samples[1][r] / samples[2][r];
        std::printf("RESULT round %d seven=%.1f walk=%.1f walkfloor=%.1f\n", r + 1, samples[0][r],
                    samples[1][r], samples[2][r]);
    }
    for (int c = 0; c < CONTENDER_COUNT; ++c) {
        double copy[MAX_ROUNDS];
        std::memcpy(copy, samples[c], sizeof copy);
        std::printf("RESULT median %s_ms=%.1f min_ms=%.1f\n", CONTENDERS[c], median(copy, rounds),
                    *std::min_element(samples[c], samples[c] + rounds));
    }
    std::printf("RESULT ratio seven/walk=%.2f walk/walkfloor=%.2f\n", median(ratios, rounds),
                median(floor_ratios, rounds));
    std::printf("RESULT done\n");
    return 0;
}
