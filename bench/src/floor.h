#pragma once
#ifdef __cplusplus
extern "C" {
#endif
/* The floor version of find_process: same answers, the fewest system calls. */
int floor_lookup(const char *name, int zombie_limit);
/* One bare walk: every status head opened and read once, nothing matched. */
int floor_walk(void);
#ifdef __cplusplus
}
#endif
