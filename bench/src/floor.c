/* The floor: the fewest system calls and the least work the lookup algorithm
 * can be done with. Per lookup one walk of /proc (open, getdents64 until the
 * end, close); per numeric entry openat "<pid>/status", one read of 128 bytes,
 * close. Same answers as the daemon's finder (first match with limit 0; with
 * a positive limit the whole table, the last match, and the zombie count), but
 * no formatting of paths with printf, no retries, and the caller's pid asked
 * for once, not on every lookup.
 */
#define _GNU_SOURCE
#include "floor.h"

#include <fcntl.h>
#include <stdint.h>
#include <string.h>
#include <sys/syscall.h>
#include <unistd.h>

struct dirent64_k {
    uint64_t d_ino;
    int64_t d_off;
    unsigned short d_reclen;
    unsigned char d_type;
    char d_name[];
};

/* The same 4 KiB as the daemon: the floor of an algorithm allowed a small
 * fixed buffer, not of one that may read the whole directory at once. */
static char entries[4096] __attribute__((aligned(8)));
static pid_t self_pid;

/* One status head of the entry `name` of the directory `dir`: openat
 * "<name>/status", one read of 128 bytes, close. The bytes read, or -1. */
static inline ssize_t read_head(int dir, const char *name, char status[129]) {
    char path[32];
    const size_t len = strlen(name);
    if (len > sizeof path - 8) return -1;
    memcpy(path, name, len);
    memcpy(path + len, "/status", 8);
    const int fd = openat(dir, path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return -1;
    const ssize_t n = read(fd, status, 128);
    close(fd);
    return n;
}

int floor_lookup(const char *name, int zombie_limit) {
    if (self_pid == 0) self_pid = getpid();
    char pattern[128];
    const size_t name_len = strlen(name);
    if (name_len > sizeof pattern - 8) return -1;
    memcpy(pattern, "Name:\t", 6);
    memcpy(pattern + 6, name, name_len);
    pattern[6 + name_len] = '\n';
    const size_t plen = 7 + name_len;

    const int dir = open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir < 0) return -1;
    int result = -1, zombies = 0;
    for (;;) {
        const long got = syscall(SYS_getdents64, dir, entries, sizeof entries);
        if (got <= 0) break;
        for (long pos = 0; pos < got;) {
            const struct dirent64_k *e = (const struct dirent64_k *)(entries + pos);
            pos += e->d_reclen;
            if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
            char status[129];
            const ssize_t n = read_head(dir, e->d_name, status);
            if (n < (ssize_t)plen || memcmp(status, pattern, plen) != 0) continue;
            int pid = 0;
            for (const char *c = e->d_name; *c >= '0' && *c <= '9'; ++c) pid = pid * 10 + (*c - '0');
            if (pid == self_pid) continue;
            result = pid;
            if (zombie_limit == 0) {
                close(dir);
                return result;
            }
            if (memmem(status, (size_t)n, "State:\tZ", 8) != NULL) ++zombies;
        }
    }
    close(dir);
    return zombies > zombie_limit ? -1 : result;
}

/* The floor of a whole observation phase's process lookups: one bare walk of
 * /proc that opens and reads each status head once and looks at nothing in
 * it. Returns the number of heads read. */
int floor_walk(void) {
    const int dir = open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir < 0) return -1;
    int heads = 0;
    for (;;) {
        const long got = syscall(SYS_getdents64, dir, entries, sizeof entries);
        if (got <= 0) break;
        for (long pos = 0; pos < got;) {
            const struct dirent64_k *e = (const struct dirent64_k *)(entries + pos);
            pos += e->d_reclen;
            if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
            char status[129];
            if (read_head(dir, e->d_name, status) > 0) ++heads;
        }
    }
    close(dir);
    return heads;
}
