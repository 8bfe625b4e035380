// The main loop: a tick on which the watchdog is fed, a check cycle every
// sixth tick, and the reaping of finished children.
#pragma once

#include <signal.h>

constexpr int TICK_SECONDS = 5;
constexpr int CHECK_EVERY_TICKS = 6;

// The pause actually slept per tick: TICK_SECONDS in the production build; the
// system tests build the same sources a second time with a much shorter tick.
#ifndef ZV_TICK_MILLISECONDS
#define ZV_TICK_MILLISECONDS (TICK_SECONDS * 1000)
#endif
constexpr long TICK_MILLISECONDS = ZV_TICK_MILLISECONDS;

// Installs the SIGCHLD handler (it only records) and keeps SIGCHLD blocked
// outside the pause, then runs the loop for the life of the process.
[[noreturn]] void main_loop();

// Reaps every finished child, logging "Child returned (pid %d)" for each.
void reap_children();

namespace detail {
// SIGCHLD gets its recording handler and is blocked outside the pause.
void install_child_handler();
// The mask of the pause: the daemon's own, with SIGCHLD and the stop signals let in.
sigset_t pause_mask();
// Right before the pause: takes a pending SIGCHLD and reaps the children
// that already finished, so only a child that ends during the pause shortens it.
void settle_children();
// One tick, cut short by a caught signal; a tick long however the kernel
// answers (a refused pselect: sigtimedwait, then nanosleep).
void pause_one_tick(const sigset_t& mask);
}  // namespace detail
