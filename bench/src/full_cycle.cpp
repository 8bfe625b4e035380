// Times whole check cycles, observation and action phase together, as the
// main loop runs them, on whatever process table the sandbox holds.
//
//   full_cycle CYCLES
//
// Prints one line per cycle: "<cycle> <milliseconds>". The sandbox provides a
// configuration that switches every check on, so a cycle makes all seven
// lookups; the first cycle also loads the configuration, and the third starts
// the restart actions of the services that are missing (fake scripts).
#include <sys/wait.h>
#include <time.h>

#include <cstdio>
#include <cstdlib>

#include "daemon/actions.hpp"
#include "daemon/observe.hpp"

namespace {

double now_ms() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec * 1e3 + ts.tv_nsec / 1e6;
}

}  // namespace

int main(int argc, char** argv) {
    const int cycles = argc > 1 ? std::atoi(argv[1]) : 4;
    watch_state state{};
    watch_settings settings{};
    for (int i = 1; i <= cycles; ++i) {
        const double t0 = now_ms();
        observe_phase(state, settings);
        action_phase(state, run_action);  // inside the bench sandbox: its fake scripts
        const double t1 = now_ms();
        std::printf("%d\t%.1f\n", i, t1 - t0);
        std::fflush(stdout);
        // The daemon reaps its children on the next tick; so does this loop,
        // outside the timed part.
        while (waitpid(-1, nullptr, WNOHANG) > 0) {
        }
    }
    while (waitpid(-1, nullptr, 0) > 0) {
    }
    return 0;
}
