// Finding a running process by its kernel name, through /proc.
#pragma once

#include <sys/types.h>

#include <cstddef>

// Bytes of /proc/<pid>/status that are looked at: the Name: line always comes
// first, and the State: line of an ordinary process lies within them.
constexpr std::size_t STATUS_READ_BYTES = 128;

// The pid of a process named `name` other than the caller, or -1 when none is
// considered running. zombie_limit 0: the first match in /proc order. A positive
// zombie_limit scans the whole table and gives the last match, or -1 when more
// than zombie_limit matching processes are zombies. -1 also when /proc cannot
// be opened (logged at LOG_CRIT).
int find_process(const char* name, int zombie_limit);

namespace detail {
// find_process over the process table rooted at `proc_root`, excluding `self`.
int find_process_in(const char* proc_root, const char* name, int zombie_limit, pid_t self);

// True when the status bytes begin with "Name:\t<name>\n".
bool status_names(const char* status, std::size_t len, const char* name);

// True when the status bytes hold the zombie state line.
bool status_is_zombie(const char* status, std::size_t len);
}  // namespace detail
