// Stand-ins for the processes of a router, for the sandboxed system tests.
//
//   fixture_proc sleep NAME                 a live service: renames itself and waits
//   fixture_proc zombies NAME COUNT [KEEPER] COUNT dead children named NAME that are
//                                           never reaped; the parent is named KEEPER
//   fixture_proc crowd COUNT NAME           COUNT sleeping children named NAME (a big
//                                           process table); prints "ready" when all run
//   fixture_proc run STATUS [-w GO] [-u UID] [-n NPROC] [-k SIG:USEC] -- PROG ARGS...
//                                           starts PROG the way an init would (default
//                                           dispositions, nothing blocked), once the file
//                                           GO exists, optionally as UID with
//                                           RLIMIT_NPROC = NPROC; writes "exited N" or
//                                           "signaled N" to STATUS, then stays (so the
//                                           sandbox outlives PROG). With -k: sends SIG to
//                                           PROG USEC microseconds after its fork (its
//                                           start-up, from before the exec on), then
//                                           forks a child that ends at once and writes
//                                           its pid to STATUS.marker: every child of PROG
//                                           with a larger pid was forked after the signal
//   fixture_proc logpump SOCK OUT SYNC ACK NOTE
//                                           the logger's reader: every datagram on descriptor
//                                           SOCK goes to OUT (a regular file) as a record, its
//                                           length (64 bits, this host's order) and its bytes;
//                                           a byte to NOTE (non-blocking) after new records;
//                                           a byte read on SYNC is answered on ACK once the
//                                           socket is empty. Ends when SYNC is closed; dies
//                                           with its parent
//
// The kernel name of a process is what the daemon looks for; PR_SET_NAME gives
// each copy the name of the service it plays, as exec of a file of that name would.
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

[[noreturn]] void die(const char* what) {
    std::fprintf(stderr, "fixture_proc: %s: %s\n", what, std::strerror(errno));
    std::exit(111);
}

void set_name(const char* name) {
    if (prctl(PR_SET_NAME, name, 0, 0, 0) != 0) die("prctl");
}

[[noreturn]] void wait_forever() {
    for (;;) pause();
}

void default_signals() {
    struct sigaction action {};
    action.sa_handler = SIG_DFL;
    sigemptyset(&action.sa_mask);
    for (int sig = 1; sig < NSIG; ++sig) (void)sigaction(sig, &action, nullptr);
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
}

int sleep_as(const char* name) {
    set_name(name);
    wait_forever();
}

int make_zombies(const char* name, int count, const char* keeper) {
    // SIGCHLD at its default (not SIG_IGN): the children stay as zombies.
    signal(SIGCHLD, SIG_DFL);
    for (int i = 0; i < count; ++i) {
        const pid_t pid = fork();
        if (pid < 0) die("fork");
        if (pid == 0) {
            set_name(name);
            _exit(0);
        }
    }
    set_name(keeper);
    wait_forever();
}

int crowd(int count, const char* name) {
    int ready[2];
    if (pipe(ready) != 0) die("pipe");
    const pid_t parent = getpid();
    for (int i = 0; i < count; ++i) {
        const pid_t pid = fork();
        if (pid < 0) die("fork");
        if (pid == 0) {
            // Gone with the parent, so a killed crowd leaves nothing behind.
            prctl(PR_SET_PDEATHSIG, SIGKILL, 0, 0, 0);
            if (getppid() != parent) _exit(0);
            set_name(name);
            close(ready[0]);
            close(ready[1]);  // the parent's read sees EOF once every child is here
            wait_forever();
        }
    }
    close(ready[1]);
    char byte;
    while (read(ready[0], &byte, 1) < 0 && errno == EINTR) {
    }
    close(ready[0]);
    std::printf("ready\n");
    std::fflush(stdout);
    wait_forever();
}

void write_all(int fd, const unsigned char* data, std::size_t length) {
    std::size_t done = 0;
    while (done < length) {
        const ssize_t n = write(fd, data + done, length - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            die("write");
        }
        done += static_cast<std::size_t>(n);
    }
}

// Takes every datagram off the logger's socket as soon as it comes: the
// daemon sends without ever waiting, so a reader that lags loses its lines.
// The harness reads the file at its own pace. A byte on SYNC asks for the
// socket to be emptied into the file now; a byte on ACK says it is done, so
// that whatever was sent before the request is then in the file.
int log_pump(int sock, int out, int sync, int ack, int note) {
    prctl(PR_SET_PDEATHSIG, SIGKILL, 0, 0, 0);
    if (fcntl(sock, F_SETFL, fcntl(sock, F_GETFL) | O_NONBLOCK) != 0) die("fcntl");
    if (fcntl(sync, F_SETFL, fcntl(sync, F_GETFL) | O_NONBLOCK) != 0) die("fcntl");
    static unsigned char record[8 + 65536];
    for (;;) {
        pollfd fds[2] = {{sock, POLLIN, 0}, {sync, POLLIN, 0}};
        if (poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            die("poll");
        }
        bool asked = false;
        if (fds[1].revents != 0) {
            char bytes[64];
            const ssize_t n = read(sync, bytes, sizeof bytes);
            if (n == 0) return 0;  // the harness closed its end: done
            asked = n > 0;
        }
        bool took = false;
        for (;;) {
            const ssize_t got = recv(sock, record + 8, sizeof record - 8, MSG_DONTWAIT);
            if (got < 0) {
                if (errno == EINTR) continue;
                if (errno == EAGAIN || errno == EWOULDBLOCK) break;
                die("recv");
            }
            const std::uint64_t length = static_cast<std::uint64_t>(got);
            std::memcpy(record, &length, sizeof length);
            write_all(out, record, 8 + static_cast<std::size_t>(got));
            took = true;
        }
        const unsigned char byte = 0;
        if (took) (void)!write(note, &byte, 1);  // a full pipe already says so
        if (asked) write_all(ack, &byte, 1);
    }
}

int run(int argc, char** argv) {
    if (argc < 4) return 2;
    const char* status_path = argv[2];
    long uid = -1, nproc = -1;
    int kill_signal = 0;
    long kill_after_us = 0;
    const char* go = nullptr;
    int i = 3;
    for (; i < argc && std::strcmp(argv[i], "--") != 0; i += 2) {
        if (i + 1 >= argc) return 2;
        if (std::strcmp(argv[i], "-u") == 0) uid = std::atol(argv[i + 1]);
        else if (std::strcmp(argv[i], "-n") == 0) nproc = std::atol(argv[i + 1]);
        else if (std::strcmp(argv[i], "-w") == 0) go = argv[i + 1];
        else if (std::strcmp(argv[i], "-k") == 0) {
            if (std::sscanf(argv[i + 1], "%d:%ld", &kill_signal, &kill_after_us) != 2) return 2;
        } else return 2;
    }
    if (i + 1 >= argc) return 2;
    char** program = argv + i + 1;

    // The harness sets the scene (services, zombies, interfaces) first.
    for (int waited_ms = 0; go != nullptr && access(go, F_OK) != 0; waited_ms += 10) {
        if (waited_ms > 60000) return 3;
        usleep(10000);
    }
    const pid_t pid = fork();
    if (pid < 0) die("fork");
    if (pid == 0) {
        default_signals();
        if (nproc >= 0) {
            const struct rlimit limit = {static_cast<rlim_t>(nproc), static_cast<rlim_t>(nproc)};
            if (setrlimit(RLIMIT_NPROC, &limit) != 0) die("setrlimit");
        }
        if (uid >= 0) {
            // The kernel exempts uid 0 from RLIMIT_NPROC whatever its
            // capabilities: only another user can be made to fail a fork.
            if (setgroups(0, nullptr) != 0 || setgid(static_cast<gid_t>(uid)) != 0 ||
                setuid(static_cast<uid_t>(uid)) != 0)
                die("setuid");
        }
        execv(program[0], program);
        die(program[0]);
    }
    if (kill_signal > 0) {
        struct timespec delay = {kill_after_us / 1000000, (kill_after_us % 1000000) * 1000};
        while (nanosleep(&delay, &delay) != 0 && errno == EINTR) {
        }
        if (kill(pid, kill_signal) != 0) die("kill");
        const pid_t marker = fork();
        if (marker < 0) die("fork");
        if (marker == 0) _exit(0);
        while (waitpid(marker, nullptr, 0) < 0 && errno == EINTR) {
        }
        char marker_path[4096];
        std::snprintf(marker_path, sizeof marker_path, "%s.marker", status_path);
        FILE* m = std::fopen(marker_path, "w");
        if (m == nullptr) die(marker_path);
        std::fprintf(m, "%d\n", static_cast<int>(marker));
        std::fclose(m);
    }
    int status = 0;
    while (waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) die("waitpid");
    }
    FILE* out = std::fopen(status_path, "w");
    if (out == nullptr) die(status_path);
    if (WIFSIGNALED(status))
        std::fprintf(out, "signaled %d\n", WTERMSIG(status));
    else
        std::fprintf(out, "exited %d\n", WEXITSTATUS(status));
    std::fclose(out);
    wait_forever();
}

}  // namespace

int main(int argc, char** argv) {
    if (argc >= 3 && std::strcmp(argv[1], "sleep") == 0) return sleep_as(argv[2]);
    if (argc >= 4 && std::strcmp(argv[1], "zombies") == 0)
        return make_zombies(argv[2], std::atoi(argv[3]), argc >= 5 ? argv[4] : "zombie_keeper");
    if (argc >= 4 && std::strcmp(argv[1], "crowd") == 0) return crowd(std::atoi(argv[2]), argv[3]);
    if (argc >= 2 && std::strcmp(argv[1], "run") == 0) return run(argc, argv);
    if (argc >= 7 && std::strcmp(argv[1], "logpump") == 0)
        return log_pump(std::atoi(argv[2]), std::atoi(argv[3]), std::atoi(argv[4]),
                        std::atoi(argv[5]), std::atoi(argv[6]));
    std::fprintf(stderr, "usage: fixture_proc sleep|zombies|crowd|run|logpump ...\n");
    return 2;
}
