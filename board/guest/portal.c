/* Stand-in for the captive portal (chilli) on the emulated router. It sleeps
 * like the other stand-ins and, on SIGUSR1, forks children that end at once
 * and are never reaped: zombies that bear its name, as a portal whose child
 * handling has gone wrong leaves them. Each SIGUSR1 adds ZOMBIES of them
 * (more than the supervisor tolerates); they go when the process ends (its
 * init script's restart) and init takes them over.
 *
 *   chilli [ZOMBIES]     (default 12) */
#include <signal.h>
#include <stdlib.h>
#include <syslog.h>
#include <unistd.h>

static volatile sig_atomic_t wanted;

static void on_usr1(int sig)
{
    (void)sig;
    wanted = 1;
}

int main(int argc, char **argv)
{
    int zombies = argc > 1 ? atoi(argv[1]) : 12;
    struct sigaction sa = {0};

    /* A SIGCHLD ignored by whoever started this would have the kernel reap
     * the children at once: the default keeps them. */
    signal(SIGCHLD, SIG_DFL);
    sa.sa_handler = on_usr1;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGUSR1, &sa, NULL);
    openlog("chilli", 0, LOG_DAEMON);
    for (;;) {
        pause();
        if (!wanted)
            continue;
        wanted = 0;
        int made = 0;
        for (int i = 0; i < zombies; i++) {
            pid_t pid = fork();
            if (pid == 0)
                _exit(0);
            if (pid > 0)
                made++;
        }
        syslog(LOG_NOTICE, "left %d children unreaped", made);
    }
}
