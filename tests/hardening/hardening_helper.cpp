// Tools the hardening runs place inside the sandbox, next to the daemon.
//
//   hardening_helper stopper PID
//       For each line "SIG" on standard input: kill(PID, SIG), then fork a
//       child that ends at once and print that child's pid. Process ids of a
//       namespace are handed out in rising order, so any child of the daemon
//       whose pid is above the printed one was forked after the signal had
//       been sent. Ends at the end of its input.
//
// It runs in the sandbox's pid namespace (through nsenter), so PID and the
// printed marker are pids of that namespace, as the action scripts see them.
#include <sys/types.h>
#include <sys/wait.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

int stopper(pid_t target) {
    char line[64];
    while (std::fgets(line, sizeof line, stdin) != nullptr) {
        const int sig = std::atoi(line);
        const int sent = kill(target, sig);
        const int kill_errno = errno;
        const pid_t marker = fork();
        if (marker < 0) {
            std::printf("error fork %s\n", std::strerror(errno));
        } else if (marker == 0) {
            _exit(0);
        } else {
            while (waitpid(marker, nullptr, 0) < 0 && errno == EINTR) {
            }
            if (sent != 0)
                std::printf("error kill %s\n", std::strerror(kill_errno));
            else
                std::printf("%d\n", static_cast<int>(marker));
        }
        std::fflush(stdout);
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 3 && std::strcmp(argv[1], "stopper") == 0)
        return stopper(static_cast<pid_t>(std::atoi(argv[2])));
    std::fprintf(stderr, "usage: hardening_helper stopper PID\n");
    return 2;
}
