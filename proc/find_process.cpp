// The process finder. It walks /proc with getdents64 into a fixed buffer
// (opendir() would allocate on every call) and reads the head of each
// numeric entry's status file. Nothing is kept between calls. find_process
// answers one name per walk; walk_processes answers several in one.
#include "proc/find_process.hpp"

#include <fcntl.h>
#include <sys/syscall.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "log/log.hpp"

namespace {

constexpr std::size_t NAME_PATTERN_BYTES = 128;  // "Name:\t<name>\n" and its terminator
constexpr char NAME_PREFIX[] = "Name:\t";
constexpr std::size_t NAME_PREFIX_BYTES = sizeof NAME_PREFIX - 1;
constexpr char ZOMBIE_PATTERN[] = "State:\tZ";
constexpr std::size_t DIRENT_BUFFER_BYTES = 4096;

// The kernel's record for getdents64; the C library does not declare it everywhere.
struct linux_dirent64 {
    std::uint64_t d_ino;
    std::int64_t d_off;
    unsigned short d_reclen;
    unsigned char d_type;
    char d_name[1];
};

// The directory entries of one getdents64 call, for both walks (static:
// opendir() would allocate on every call).
alignas(linux_dirent64) char entries[DIRENT_BUFFER_BYTES];

int format_name_pattern(char (&pattern)[NAME_PATTERN_BYTES], const char* name) {
    const int len = std::snprintf(pattern, sizeof pattern, "Name:\t%s\n", name);
    // A name too long for the pattern can't be a kernel process name: match nothing.
    if (len < 0 || static_cast<std::size_t>(len) >= sizeof pattern) return -1;
    return len;
}

// One status head of an entry of `dir_fd`. Returns the bytes read, 0 when the
// entry can't be read (most often: the process has just gone).
std::size_t read_status_head(int dir_fd, const char* entry, char (&buf)[STATUS_READ_BYTES + 1]) {
    // "<entry>/status" built by hand: snprintf here cost five times the
    // instructions of the rest of the walk.
    constexpr char SUFFIX[] = "/status";
    const std::size_t len = std::strlen(entry);
    if (len + sizeof SUFFIX > sizeof buf) return 0;
    std::memcpy(buf, entry, len);
    std::memcpy(buf + len, SUFFIX, sizeof SUFFIX);
    const int fd = openat(dir_fd, buf, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return 0;
    ssize_t n;
    do {
        n = read(fd, buf, STATUS_READ_BYTES);
    } while (n < 0 && errno == EINTR);
    close(fd);
    if (n <= 0) return 0;
    buf[n] = '\0';
    return static_cast<std::size_t>(n);
}

// True when the head begins with "Name:\t". Compared here byte by byte: a
// call of memcmp per process cost more than the comparison.
bool has_name_prefix(const char* status) {
    for (std::size_t i = 0; i < NAME_PREFIX_BYTES; ++i)
        if (status[i] != NAME_PREFIX[i]) return false;
    return true;
}

}  // namespace

namespace detail {

bool status_names(const char* status, std::size_t len, const char* name) {
    char pattern[NAME_PATTERN_BYTES];
    const int plen = format_name_pattern(pattern, name);
    return plen > 0 && len >= static_cast<std::size_t>(plen) &&
           std::memcmp(status, pattern, static_cast<std::size_t>(plen)) == 0;
}

bool status_is_zombie(const char* status, std::size_t len) {
    return memmem(status, len, ZOMBIE_PATTERN, sizeof ZOMBIE_PATTERN - 1) != nullptr;
}

int find_process_in(const char* proc_root, const char* name, int zombie_limit, pid_t self) {
    const int dir_fd = open(proc_root, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir_fd < 0) {
        log_line(LOG_CRIT, "Unable to open /proc: %s", std::strerror(errno));
        return -1;
    }
    char pattern[NAME_PATTERN_BYTES];
    const int plen = format_name_pattern(pattern, name);

    char status[STATUS_READ_BYTES + 1];
    int result = -1;
    int zombies = 0;
    bool done = plen < 0;
    while (!done) {
        const long got = syscall(SYS_getdents64, dir_fd, entries, sizeof entries);
        if (got <= 0) break;  // end of the table, or a failed read ends the scan
        for (long pos = 0; pos < got && !done;) {
            const auto* entry = reinterpret_cast<const linux_dirent64*>(entries + pos);
            pos += entry->d_reclen;
            if (entry->d_name[0] < '0' || entry->d_name[0] > '9') continue;
            const std::size_t n = read_status_head(dir_fd, entry->d_name, status);
            if (n < static_cast<std::size_t>(plen) ||
                std::memcmp(status, pattern, static_cast<std::size_t>(plen)) != 0)
                continue;
            const int pid = std::atoi(entry->d_name);
            if (pid == self) continue;
            result = pid;
            if (zombie_limit == 0) {
                done = true;
            } else if (detail::status_is_zombie(status, n)) {
                ++zombies;
            }
        }
    }
    close(dir_fd);
    return zombies > zombie_limit ? -1 : result;
}

bool walk_processes_in(const char* proc_root, process_watch* watches, std::size_t count, pid_t self) {
    // Every watch that still wants an answer: one without zombie counting is
    // answered by its first match, one with it only at the end of the table.
    std::size_t open_watches = 0;
    std::uint32_t first_bytes[256 / 32] = {};  // the first bytes of the names (an empty one: the newline)
    for (std::size_t i = 0; i < count; ++i) {
        process_watch& w = watches[i];
        w.pid = -1;
        w.zombies = 0;
        w.done = false;
        w.name_len = std::strlen(w.name);
        // As find_process: a name whose pattern would not fit matches nothing
        // (a length past the status head can never match).
        if (w.name_len + NAME_PREFIX_BYTES + 1 >= NAME_PATTERN_BYTES) w.name_len = STATUS_READ_BYTES;
        const auto first = static_cast<unsigned char>(w.name_len > 0 ? w.name[0] : '\n');
        first_bytes[first / 32] |= 1u << (first % 32);
        ++open_watches;
    }
    const int dir_fd = open(proc_root, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir_fd < 0) return false;

    char status[STATUS_READ_BYTES + 1];
    while (open_watches > 0) {
        const long got = syscall(SYS_getdents64, dir_fd, entries, sizeof entries);
        if (got <= 0) break;  // end of the table, or a failed read ends the walk
        for (long pos = 0; pos < got && open_watches > 0;) {
            const auto* entry = reinterpret_cast<const linux_dirent64*>(entries + pos);
            pos += entry->d_reclen;
            if (entry->d_name[0] < '0' || entry->d_name[0] > '9') continue;
            const std::size_t n = read_status_head(dir_fd, entry->d_name, status);
            // "Name:\t<name>\n" at the very start. Most heads are turned away
            // by the first byte of their name; then the prefix, then each
            // name by its newline and first byte before a whole comparison.
            if (n <= NAME_PREFIX_BYTES) continue;
            const char* const head_name = status + NAME_PREFIX_BYTES;
            const auto first = static_cast<unsigned char>(head_name[0]);
            if ((first_bytes[first / 32] & (1u << (first % 32))) == 0 || !has_name_prefix(status)) continue;
            for (std::size_t i = 0; i < count; ++i) {
                process_watch& w = watches[i];
                const std::size_t end = NAME_PREFIX_BYTES + w.name_len;
                if (end >= n || status[end] != '\n' || (w.name_len > 0 && head_name[0] != w.name[0]) ||
                    std::memcmp(head_name, w.name, w.name_len) != 0)
                    continue;
                if (w.done) continue;  // answered by its first match
                const int pid = std::atoi(entry->d_name);
                if (pid == self) continue;
                w.pid = pid;
                if (w.zombie_limit == 0) {
                    w.done = true;
                    --open_watches;
                } else if (status_is_zombie(status, n)) {
                    ++w.zombies;
                }
            }
        }
    }
    close(dir_fd);
    return true;
}

}  // namespace detail

int find_process(const char* name, int zombie_limit) {
    return detail::find_process_in("/proc", name, zombie_limit, getpid());
}

bool walk_processes(process_watch* watches, std::size_t count) {
    return detail::walk_processes_in("/proc", watches, count, getpid());
}
