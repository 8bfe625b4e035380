/* spawn_table: fills a fresh PID namespace with a process table of a given
 * size, then runs a command in it and returns that command's exit status.
 *
 *   spawn_table TOTAL ZOMBIE_PERCENT -- COMMAND [ARG...]
 *
 * Meant to run as the first process of a sandbox (bwrap --unshare-pid, where
 * bwrap itself is pid 1): when it returns, the namespace and everything in it
 * goes away. TOTAL counts every numeric entry of /proc while COMMAND runs:
 * bwrap's init, this program, the holder, COMMAND itself and the fillers.
 *
 * Layout in pid order (the order /proc lists them):
 *   - fillers: sleepers named "sleeper"; every 100/ZOMBIE_PERCENT-th is instead
 *     a zombie named "worker"; three of the zombies are named "dropbear"
 *     (below the daemon's limit of 10, so "dropbear" still counts as running);
 *   - last: sleepers named "crond", "dropbear" and "ntpclient", so that a
 *     lookup of those names walks the whole table before it finds them, and
 *     "openvpn", "chilli", "dnsmasq", "tm_tcp" are not there at all. Every one
 *     of the seven lookups therefore walks the whole table: the worst case.
 *
 * Names are set with PR_SET_NAME in the holder before each fork, so every child
 * has its name from its first instant; zombies are waited for with WNOWAIT, so
 * they are zombies, not yet-running children, when COMMAND starts.
 */
#define _GNU_SOURCE
#include <errno.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

enum { FIXED = 4 };  /* bwrap's init, spawn_table, the holder, COMMAND */
static const char *const SERVICES[] = {"crond", "dropbear", "ntpclient"};
enum { SERVICE_COUNT = 3, DROPBEAR_ZOMBIES = 3 };

static void die(const char *what) {
    fprintf(stderr, "spawn_table: %s: %s\n", what, strerror(errno));
    exit(111);
}

static void set_name(const char *name) {
    if (prctl(PR_SET_NAME, name, 0, 0, 0) != 0) die("prctl");
}

/* One child: a sleeper that waits forever, or a zombie that exits at once. */
static pid_t spawn(const char *name, int zombie) {
    set_name(name);
    const pid_t pid = fork();
    if (pid < 0) die("fork");
    if (pid == 0) {
        if (zombie) _exit(0);
        for (;;) pause();
    }
    if (zombie) {
        siginfo_t info;
        while (waitid(P_PID, (id_t)pid, &info, WEXITED | WNOWAIT) != 0)
            if (errno != EINTR) die("waitid");
    }
    return pid;
}

static void holder(long fillers, long zombies, int ready_fd) {
    /* Spread the zombies evenly; the dropbear ones sit in the middle. */
    long zombie_every = zombies > 0 ? fillers / zombies : 0;
    long made_zombies = 0, dropbear_made = 0;
    for (long i = 0; i < fillers; ++i) {
        int zombie = zombie_every > 0 && i % zombie_every == zombie_every - 1 && made_zombies < zombies;
        const char *name = zombie ? "worker" : "sleeper";
        if (zombie && dropbear_made < DROPBEAR_ZOMBIES && i >= fillers / 2) {
            name = "dropbear";
            ++dropbear_made;
        }
        spawn(name, zombie);
        made_zombies += zombie;
    }
    for (int i = 0; i < SERVICE_COUNT; ++i) spawn(SERVICES[i], 0);
    set_name("holder");
    char ok = 1;
    if (write(ready_fd, &ok, 1) != 1) die("write");
    close(ready_fd);
    for (;;) pause();
}

int main(int argc, char **argv) {
    if (argc < 5 || strcmp(argv[3], "--") != 0) {
        fprintf(stderr, "usage: spawn_table TOTAL ZOMBIE_PERCENT -- COMMAND [ARG...]\n");
        return 2;
    }
    const long total = atol(argv[1]);
    const long percent = atol(argv[2]);
    const long fillers = total - FIXED - SERVICE_COUNT;
    if (fillers < DROPBEAR_ZOMBIES * 2 || percent < 0 || percent > 90) {
        fprintf(stderr, "spawn_table: TOTAL must be at least %d, ZOMBIE_PERCENT 0..90\n",
                FIXED + SERVICE_COUNT + DROPBEAR_ZOMBIES * 2);
        return 2;
    }
    long zombies = total * percent / 100;
    if (zombies < DROPBEAR_ZOMBIES) zombies = DROPBEAR_ZOMBIES;

    int ready[2];
    if (pipe(ready) != 0) die("pipe");
    const pid_t hold = fork();
    if (hold < 0) die("fork");
    if (hold == 0) {
        close(ready[0]);
        holder(fillers, zombies, ready[1]);
    }
    close(ready[1]);
    char ok = 0;
    ssize_t n;
    do n = read(ready[0], &ok, 1); while (n < 0 && errno == EINTR);
    if (n != 1) {
        fprintf(stderr, "spawn_table: the holder died while spawning\n");
        return 111;
    }
    const pid_t cmd = fork();
    if (cmd < 0) die("fork");
    if (cmd == 0) {
        execvp(argv[4], argv + 4);
        die(argv[4]);
    }
    int status;
    while (waitpid(cmd, &status, 0) < 0)
        if (errno != EINTR) die("waitpid");
    kill(hold, SIGKILL);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}
