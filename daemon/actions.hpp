// The action phase of the check cycle, and the runner of recovery actions.
#pragma once

#include <cstddef>
#include <cstdint>

#include "daemon/observe.hpp"

constexpr std::int32_t MISS_LIMIT = 3;
constexpr std::int32_t PULSE_AFTER_MISSES = 12;
constexpr std::int32_t REBOOT_AFTER_MISSES = 30;
constexpr char REBOOT_COMMAND[] = "/sbin/reboot";

// One row of the action table: when `counter` reaches `limit`, log `message`
// at LOG_WARNING, start the program(s), and reset the counter.
struct action_row {
    std::int32_t watch_state::*counter;
    std::int32_t limit;
    const char* message;
    const char* path;
    const char* argument;         // nullptr: no argument
    const char* second_path;      // nullptr: one child only
    const char* second_argument;
};

// The rows in the order they are evaluated. The critical-load row comes after
// them; it has no fixed program and never resets its counter.
extern const action_row ACTION_TABLE[9];

// Starts one action's program: `path` with `argument` (nullptr: none).
using action_runner = void (*)(const char* path, const char* argument);

// Runs every row whose counter reached its limit, then the critical-load row;
// each program goes to `run` (the daemon passes run_action).
void action_phase(watch_state& state, action_runner run);

// Starts `path` (absolute, executed directly: no shell, no search path) with
// argument zero `path` and then `argument` if not nullptr; never waits for it.
void run_action(const char* path, const char* argument);
