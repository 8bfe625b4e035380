/* Runs the board's scenario script as a child subreaper: every process that
 * the script's descendants leave behind (the daemon, started in the
 * background by its init script, and what the daemon starts) is reparented
 * to this process instead of init, so its exit status can be reported. Each
 * one reaped is written to the result channel as
 *     RESULT reaped pid=N status=S
 * with S the exit status, or 128 + the signal number, as a shell reports it.
 *
 * Usage: reaper RESULT-DEVICE PROGRAM [ARG...] */
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

int main(int argc, char **argv)
{
    if (argc < 3)
        return 2;
    if (prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0) != 0) {
        perror("reaper: PR_SET_CHILD_SUBREAPER");
        return 1;
    }
    pid_t child = fork();
    if (child < 0) {
        perror("reaper: fork");
        return 1;
    }
    if (child == 0) {
        execv(argv[2], argv + 2);
        perror("reaper: exec");
        _exit(127);
    }
    for (;;) {
        int status;
        pid_t pid = waitpid(-1, &status, 0);
        if (pid < 0) {
            if (errno == EINTR)
                continue;
            /* No child left; the scenario powers the board off itself. */
            for (;;)
                pause();
        }
        int code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        int fd = open(argv[1], O_WRONLY | O_NOCTTY | O_CLOEXEC);
        if (fd >= 0) {
            char line[64];
            int n = snprintf(line, sizeof line, "RESULT reaped pid=%d status=%d\n", (int)pid, code);
            if (n > 0 && write(fd, line, (size_t)n) < 0) {
                /* nothing more to do: the result channel is gone */
            }
            close(fd);
        }
    }
}
