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
//
// Installed under any other name (in place of an action's program), it
// records what the daemon handed to it in /zvout/child.<pid>: one line per
// argument ("arg ..."), per open descriptor ("fd N target"), per variable of
// the environment ("env ...") and the signal lines of its status
// ("Sig...: mask"), then ends.
#include <sys/types.h>
#include <sys/wait.h>
#include <dirent.h>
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

int describe(char** argv) {
    char path[64];
    std::snprintf(path, sizeof path, "/zvout/child.%d", static_cast<int>(getpid()));
    FILE* out = std::fopen(path, "we");
    if (out == nullptr) return 111;
    for (char** a = argv; *a != nullptr; ++a) std::fprintf(out, "arg %s\n", *a);
    // The descriptors as they were at the start: this file and the listing's
    // own are left out.
    const int own = fileno(out);
    DIR* fds = opendir("/proc/self/fd");
    if (fds == nullptr) return 111;
    while (const dirent* entry = readdir(fds)) {
        const int fd = std::atoi(entry->d_name);
        if (entry->d_name[0] == '.' || fd == own || fd == dirfd(fds)) continue;
        char link[64], target[256];
        std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
        const ssize_t n = readlink(link, target, sizeof target - 1);
        target[n > 0 ? n : 0] = '\0';
        std::fprintf(out, "fd %d %s\n", fd, target);
    }
    closedir(fds);
    for (char** e = environ; *e != nullptr; ++e) std::fprintf(out, "env %s\n", *e);
    FILE* status = std::fopen("/proc/self/status", "re");
    if (status == nullptr) return 111;
    char line[256];
    while (std::fgets(line, sizeof line, status) != nullptr)
        if (std::strncmp(line, "Sig", 3) == 0) std::fputs(line, out);
    std::fclose(status);
    std::fclose(out);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    const char* slash = std::strrchr(argv[0], '/');
    if (std::strcmp(slash ? slash + 1 : argv[0], "hardening_helper") != 0) return describe(argv);
    if (argc == 3 && std::strcmp(argv[1], "stopper") == 0)
        return stopper(static_cast<pid_t>(std::atoi(argv[2])));
    std::fprintf(stderr, "usage: hardening_helper stopper PID\n");
    return 2;
}
