// The main loop: a tick on which the watchdog is fed, a check cycle every
// sixth tick, and the reaping of finished children.
#pragma once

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
