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

// A name looked for by walk_processes(), and what the walk saw of it. The
// caller sets name and zombie_limit; the walk sets the rest.
struct process_watch {
    const char* name;
    int zombie_limit;  // as find_process() takes it
    int pid;           // the first match (zombie_limit 0) or the last one; -1: none
    int zombies;       // matches that are zombies (counted with a positive limit only)
    std::size_t name_len;  // the walk's own: the name's length
    bool done;             // the walk's own: answered, nothing more to learn
};

// What find_process() would have answered for the watch on the same table.
inline int watch_result(const process_watch& watch) {
    return watch.zombies > watch.zombie_limit ? -1 : watch.pid;
}

// One walk of /proc that answers every watch at once, excluding the caller.
// False when /proc cannot be opened: errno tells why, nothing is logged (the
// caller logs once per lookup it would have made).
bool walk_processes(process_watch* watches, std::size_t count);

namespace detail {
// walk_processes over the process table rooted at `proc_root`, excluding `self`.
bool walk_processes_in(const char* proc_root, process_watch* watches, std::size_t count, pid_t self);

// find_process over the process table rooted at `proc_root`, excluding `self`.
int find_process_in(const char* proc_root, const char* name, int zombie_limit, pid_t self);

// True when the status bytes begin with "Name:\t<name>\n".
bool status_names(const char* status, std::size_t len, const char* name);

// True when the status bytes hold the zombie state line.
bool status_is_zombie(const char* status, std::size_t len);
}  // namespace detail
