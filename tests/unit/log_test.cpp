#include <gtest/gtest.h>

#include <sched.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "log/log.hpp"
#include "test_logger.hpp"
#include "test_tree.hpp"

namespace {

std::string formatted(int priority, std::time_t now, const char* format, ...)
    __attribute__((format(printf, 3, 4)));
std::string formatted(int priority, std::time_t now, const char* format, ...) {
    char line[LOG_LINE_BYTES];
    std::va_list args;
    va_start(args, format);
    const std::size_t length = detail::log_format(line, priority, "zv_watchd", now, format, args);
    va_end(args);
    return std::string(line, length);
}

// The line as this program's C library sends it: the header's time is local
// time except under musl, which sends UTC.
std::string expected_header(int priority, std::time_t now) {
    std::tm when{};
#if defined(__GLIBC__) || defined(__UCLIBC__)
    localtime_r(&now, &when);
#else
    gmtime_r(&now, &when);
#endif
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%b %e %T", &when);
    return "<" + std::to_string(priority) + ">" + stamp + " zv_watchd: ";
}

std::string terminated(const std::string& text) {
#if defined(__UCLIBC__)
    return text + '\0';
#elif defined(__GLIBC__)
    return text;
#else
    return text.empty() || text.back() != '\n' ? text + '\n' : text;
#endif
}

// Every line of the C library ends the same way for this program.
class Logger : public ::testing::Test {
protected:
    void SetUp() override {
        detail::log_use_path(path_.c_str());
        log_open("zv_watchd", LOG_DAEMON);
    }
    void TearDown() override {
        detail::log_reset();
        detail::log_use_path(nullptr);
    }
    test_tree tree_;
    const std::string path_ = tree_.path("log");  // the path is kept, not copied
};

TEST(LogFormat, HeaderAsTheCLibraryWritesIt) {
    // The day of the month is padded with a blank; hours, minutes and seconds
    // with zeros; the priority carries the facility.
    const std::time_t times[] = {0, 86400 * 40 + 3661, 1700000000, 1709251199, 1735689599};
    for (const std::time_t t : times) {
        EXPECT_EQ(formatted(LOG_DAEMON | LOG_INFO, t, "checking board name"),
                  terminated(expected_header(30, t) + "checking board name"))
            << t;
        EXPECT_EQ(formatted(LOG_DAEMON | LOG_EMERG, t, "%s", "Critical system load level"),
                  terminated(expected_header(24, t) + "Critical system load level"))
            << t;
    }
    EXPECT_EQ(formatted(LOG_DAEMON | LOG_INFO, 0, "Child returned (pid %d)", 4242),
              terminated(expected_header(30, 0) + "Child returned (pid 4242)"));
    EXPECT_EQ(formatted(LOG_DAEMON | LOG_WARNING, 0, "ends in a newline\n"),
              terminated(expected_header(28, 0) + "ends in a newline\n"));
}

TEST(LogFormat, AnOverlongTextIsCutInsideTheBuffer) {
    const std::string text(3 * LOG_LINE_BYTES, 'x');
    const std::string line = formatted(LOG_DAEMON | LOG_INFO, 0, "%s", text.c_str());
    ASSERT_LE(line.size(), LOG_LINE_BYTES);
    ASSERT_GT(line.size(), LOG_LINE_BYTES - 2);
    const std::string header = expected_header(30, 0);
    EXPECT_EQ(line.compare(0, header.size(), header), 0);
}

#if defined(__GLIBC__) && !defined(__UCLIBC__)
// Runs `body` in a child process whose /dev/log is `socket_path`: the child
// gets a mount namespace of its own in which a fresh /dev holds only a link
// to that socket, so nothing it sends can reach the system's logger. The
// child never executes a program. Returns false when the namespace cannot be
// had (not root, or no namespaces).
bool in_private_dev_log(const std::string& socket_path, void (*body)()) {
    const pid_t child = fork();
    if (child < 0) return false;
    if (child == 0) {
        if (unshare(CLONE_NEWNS) != 0) _exit(2);
        if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) _exit(2);
        if (mount("none", "/dev", "tmpfs", 0, nullptr) != 0) _exit(2);
        if (symlink(socket_path.c_str(), "/dev/log") != 0) _exit(2);
        body();
        _exit(0);
    }
    int status = 0;
    while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

struct sample {
    int level;
    const char* format;
    const char* argument;  // nullptr: the format has none
};
const sample SAMPLES[] = {
    {LOG_INFO, "checking board name", nullptr},
    {LOG_INFO, "got board: [%s]", "generic-board"},
    {LOG_INFO, "got board: [%s]", ""},
    {LOG_WARNING, "%s", "The openvpn process died, calling zarvik_init, restarting vpn"},
    {LOG_CRIT, "Unable to execute action: %s", "No such file or directory"},
    {LOG_EMERG, "Critical system load level, triggering reset!", nullptr},
    {LOG_ERR, "%s", "a text that ends in a newline\n"},
};

void send_samples_through_the_c_library() {
    openlog("zv_watchd", 0, LOG_DAEMON);
    for (const sample& s : SAMPLES) {
        if (s.argument)
            syslog(s.level, s.format, s.argument);
        else
            syslog(s.level, s.format, nullptr);
    }
    closelog();
}

TEST_F(Logger, SendsTheBytesTheCLibrarysSyslogSends) {
    test_logger logger(path_);
    const std::time_t before = std::time(nullptr);
    if (!in_private_dev_log(path_, send_samples_through_the_c_library))
        GTEST_SKIP() << "no mount namespace of our own here";
    const std::time_t after = std::time(nullptr);
    const std::vector<std::string> theirs = logger.take();
    ASSERT_EQ(theirs.size(), sizeof SAMPLES / sizeof SAMPLES[0]);
    for (std::size_t i = 0; i < theirs.size(); ++i) {
        const sample& s = SAMPLES[i];
        bool same = false;
        for (std::time_t t = before; t <= after && !same; ++t) {
            const std::string ours = s.argument
                                         ? formatted(LOG_DAEMON | s.level, t, s.format, s.argument)
                                         : formatted(LOG_DAEMON | s.level, t, s.format, nullptr);
            same = ours == theirs[i];
        }
        EXPECT_TRUE(same) << "the C library sent \"" << theirs[i] << "\" (" << theirs[i].size()
                          << " bytes)";
    }
    // And through the daemon's own socket, the same bytes again.
    const std::time_t ours_before = std::time(nullptr);
    log_line(LOG_INFO, "got board: [%s]", "generic-board");
    const std::time_t ours_after = std::time(nullptr);
    const std::vector<std::string> ours = logger.take();
    ASSERT_EQ(ours.size(), 1u);
    EXPECT_TRUE(ours[0] == formatted(LOG_DAEMON | LOG_INFO, ours_before, "got board: [%s]",
                                     "generic-board") ||
                ours[0] == formatted(LOG_DAEMON | LOG_INFO, ours_after, "got board: [%s]",
                                     "generic-board"))
        << ours[0];
}

void log_without_opening() {
    detail::log_reset();
    log_line(LOG_CRIT, "Unable to open /proc: %s", "Permission denied");
}

TEST_F(Logger, BeforeOpeningLinesGoThroughTheCLibraryWithItsDefaults) {
    test_logger logger(path_);
    if (!in_private_dev_log(path_, log_without_opening))
        GTEST_SKIP() << "no mount namespace of our own here";
    const std::vector<std::string> lines = logger.take();
    ASSERT_EQ(lines.size(), 1u);
    // The default facility (user, 8) and the program's own name.
    const std::string& line = lines[0];
    EXPECT_EQ(line.compare(0, 4, "<10>"), 0) << line;
    EXPECT_NE(line.find(" log_test"), std::string::npos) << line;  // the unit test's own name
    EXPECT_EQ(line.find("zv_watchd"), std::string::npos) << line;
    EXPECT_NE(line.find(": Unable to open /proc: Permission denied"), std::string::npos) << line;
}
#endif

// A guard for calls that must come back at once: the test ends if they hang.
class hang_guard {
public:
    explicit hang_guard(unsigned seconds) { alarm(seconds); }
    ~hang_guard() { alarm(0); }
};

TEST_F(Logger, ALoggerThatStopsReadingNeverHoldsTheDaemon) {
    test_logger logger(path_);
    constexpr int LINES = 200;  // far more than a datagram queue holds
    {
        hang_guard guard(10);
        for (int i = 0; i < LINES; ++i) log_line(LOG_INFO, "Child returned (pid %d)", i);
    }
    std::vector<std::string> lines = logger.take();
    ASSERT_FALSE(lines.empty());
    EXPECT_LT(lines.size(), static_cast<std::size_t>(LINES)) << "no line was dropped";
    // What was queued arrives whole and in order; the rest was dropped.
    for (std::size_t i = 0; i < lines.size(); ++i) {
        const std::string text = "Child returned (pid " + std::to_string(i) + ")";
        EXPECT_EQ(lines[i].substr(lines[i].find(": ") + 2), terminated(text));
    }
    // Once the logger reads again, new lines arrive intact.
    log_line(LOG_WARNING, "The cron process died, restarting");
    lines = logger.take();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].substr(0, 4), "<28>");
    EXPECT_EQ(lines[0].substr(lines[0].find(": ") + 2),
              terminated("The cron process died, restarting"));
}

TEST_F(Logger, ARestartedLoggerGetsTheNextLine) {
    test_logger logger(path_);
    log_line(LOG_INFO, "first");
    ASSERT_EQ(logger.take().size(), 1u);
    logger.restart();
    log_line(LOG_INFO, "after the restart");
    const std::vector<std::string> lines = logger.take();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].substr(lines[0].find(": ") + 2), terminated("after the restart"));
    // A restart while the queue of the old socket was full: the same.
    {
        hang_guard guard(10);
        for (int i = 0; i < 100; ++i) log_line(LOG_INFO, "filler %d", i);
    }
    logger.restart();
    log_line(LOG_INFO, "after another restart");
    EXPECT_EQ(logger.take().size(), 1u);
}

TEST_F(Logger, WithoutALoggerLinesAreDroppedQuietlyUntilOneComes) {
    errno = ENOSPC;
    log_line(LOG_INFO, "nobody listens");
    EXPECT_EQ(errno, ENOSPC) << "errno is kept";
    test_logger logger(path_);
    log_line(LOG_INFO, "now someone does");
    const std::vector<std::string> lines = logger.take();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].substr(lines[0].find(": ") + 2), terminated("now someone does"));
    logger.close_socket();
    errno = 0;
    log_line(LOG_INFO, "gone again");
    EXPECT_EQ(errno, 0);
}

TEST_F(Logger, TheSocketIsNotInheritedByPrograms) {
    test_logger logger(path_);
    log_line(LOG_INFO, "connect");
    ASSERT_EQ(logger.take().size(), 1u);
    // The daemon's socket is the newest descriptor connected to our path.
    bool found = false;
    for (int fd = 0; fd < 1024; ++fd) {
        sockaddr_un peer{};
        socklen_t length = sizeof peer;
        if (getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &length) != 0) continue;
        if (peer.sun_family != AF_UNIX || path_ != peer.sun_path) continue;
        found = true;
        EXPECT_NE(fcntl(fd, F_GETFD) & FD_CLOEXEC, 0);
        EXPECT_NE(fcntl(fd, F_GETFL) & O_NONBLOCK, 0);
    }
    EXPECT_TRUE(found);
}

}  // namespace
