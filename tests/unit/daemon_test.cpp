#include <gtest/gtest.h>

#include <fcntl.h>
#include <linux/watchdog.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdarg>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "config/config.hpp"
#include "daemon/actions.hpp"
#include "daemon/observe.hpp"
#include "log/log.hpp"
#include "test_logger.hpp"
#include "test_tree.hpp"
#include "watchdog/watchdog.hpp"

bool unit_tests_guarded();

// The watchdog driver's answer to a timeout request, and the moments a stop
// signal arrives, in the test's hands: the code's ioctl and send come here
// before the C library's.
int timeout_refusal = ENOTTY;       // the request's error number; 0: accepted
std::vector<int> timeout_requests;  // the timeouts asked for, in seconds
bool stop_during_load_line = false;  // while the critical-load line is sent
bool stop_during_request = false;   // while the driver handles the request

extern "C" int ioctl(int fd, unsigned long request, ...) noexcept {
    va_list args;
    va_start(args, request);
    void* const argument = va_arg(args, void*);
    va_end(args);
    if (fd < 0 || fd != watchdog_fd || request != WDIOC_SETTIMEOUT)
        return static_cast<int>(syscall(SYS_ioctl, fd, request, argument));
    timeout_requests.push_back(*static_cast<int*>(argument));
    if (stop_during_request) raise(SIGTERM);
    if (timeout_refusal == 0) return 0;
    errno = timeout_refusal;
    return -1;
}

extern "C" ssize_t send(int fd, const void* buf, size_t n, int flags) {
    const ssize_t sent = sendto(fd, buf, n, flags, nullptr, 0);
    const std::string line(static_cast<const char*>(buf), n);
    if (stop_during_load_line && line.find("Critical system load") != std::string::npos) raise(SIGTERM);
    return sent;
}

namespace {

TEST(UnitTests, CannotExecuteAProgramOrReboot) {
    if (!unit_tests_guarded()) GTEST_SKIP() << "no seccomp here (an emulator)";
    // Refused before the path is even looked at: EPERM, not ENOENT.
    char* const argv[] = {const_cast<char*>("/nonexistent/zv_probe"), nullptr};
    EXPECT_EQ(execve(argv[0], argv, argv + 1), -1);
    EXPECT_EQ(errno, EPERM);
    EXPECT_EQ(syscall(SYS_reboot, 0, 0, 0, nullptr), -1);  // bad magic: EINVAL if it got through
    EXPECT_EQ(errno, EPERM);
}

TEST(LoadAverage, SecondFieldOfTheKernelLineInHundredths) {
    struct {
        std::string text;
        std::int32_t hundredths;
    } const cases[] = {
        {"0.12 0.34 0.56 1/78 912\n", 34},
        {"10.50 12.30 9.00 1/78 912\n", 1230},
        {"100.00 99.00 50.00 1/78 912\n", 9900},   // a four-digit first field still gives the second
        {"15.00 15.00 15.00 3/90 1000\n", 1500},
        {"1.00 14.99 2.00 1/1 1\n", 1499},
        {"0.00 1234.56 0.00 1/1 1\n", 123456},
        {"0.00 7 0.00\n", 700},
        {"0.00 7. 0.00\n", 700},
        {"0.00 7.5 0.00\n", 750},
        {"0.00 0.05 0.00\n", 5},
        {"0.00 007.00 0.00\n", 700},
        // Rounded down, never up: x counts as 15 only when 100x reaches 1500.
        {"0.00 14.999 0.00\n", 1499},
        {"0.00 14.99999999999999999999 0.00\n", 1499},
        {"0.00 15.009 0.00\n", 1500},
        {"", 0},
        {"0.12\n", 0},              // no second field
        {"0.12", 0},
        {"0.12 \n", 0},
        {"0.12 abc 1\n", 0},
        {"0.12 .5 1\n", 0},         // the kernel always prints the integer part
        {"0.12 -20.00 1\n", 0},     // no sign in the kernel's format
        {"0.12 inf 1\n", 0},
        {"0.12 nan 1\n", 0},
        {"0.12 1e9 1\n", 100},      // no exponent: the digits before it count
        {std::string("0.12\0 20.00 1\n", 14), 0},
        {"\t0.50\t16.25 1\n", 1625},
        {"\xff\xfe\x01 20.00 x\n", 2000},   // junk first field, a number second
        {std::string("\x00\xff 20.00 20.00\n", 15), 0},  // the text ends at the first NUL
        // Too long for the counter: it stays at its maximum, above the limit.
        {"0.00 21474836.47 0.00\n", 2147483647},
        {"0.00 21474836.48 0.00\n", LOAD_HUNDREDTHS_MAX},
        {"0.00 99999999999999999999.99 0.00\n", LOAD_HUNDREDTHS_MAX},
    };
    for (const auto& c : cases)
        EXPECT_EQ(detail::parse_load_hundredths(c.text.data(), c.text.size()), c.hundredths)
            << '"' << c.text << '"';
    // The limit itself counts as critical.
    const char exactly[] = "1.00 15.00 1.00 1/1 1\n";
    EXPECT_GE(detail::parse_load_hundredths(exactly, sizeof exactly - 1), LOAD_LIMIT_HUNDREDTHS);
}

TEST(LoadAverage, FileReading) {
    test_tree tree;
    EXPECT_EQ(detail::read_load_hundredths_from(tree.path("missing").c_str()), 0);
    tree.write("loadavg", "0.12 " + std::string(100000, '9'));
    // Only the head of a huge file is read; the field is cut there and the
    // value held at the counter's maximum, not overflowed.
    EXPECT_EQ(detail::read_load_hundredths_from(tree.path("loadavg").c_str()), LOAD_HUNDREDTHS_MAX);
    tree.write("loadavg", "0.12 0.34 0.56 1/78 912\n");
    EXPECT_EQ(detail::read_load_hundredths_from(tree.path("loadavg").c_str()), 34);
}

TEST(EnableRule, OneOrTrueAnywhere) {
    for (const char* on : {"1", "10", "21", "true", "untrue", "x1x"})
        EXPECT_TRUE(is_enabled_value(on)) << on;
    for (const char* off : {"0", "", "yes", "on", "enabled", "TRUE", "True", "tru e"})
        EXPECT_FALSE(is_enabled_value(off)) << off;
    EXPECT_FALSE(is_enabled_value(nullptr));
}

TEST(Counters, RaisedWhileWrongResetWhenRight) {
    std::int32_t counter = 0;
    for (bool wrong : {true, true, true}) count_cycle(counter, wrong);
    EXPECT_EQ(counter, 3);
    count_cycle(counter, false);
    EXPECT_EQ(counter, 0);
}

TEST(RouteTable, TunnelSearchedPieceByPiece) {
    const std::string header =
        "Iface\tDestination\tGateway \tFlags\tRefCnt\tUse\tMetric\tMask\t\tMTU\tWindow\tIRTT";
    auto line = [](const std::string& iface) {
        std::string l = iface + "\t0000630A\t00000000\t0001\t0\t0\t0\t00FFFFFF\t0\t0\t0";
        l.resize(127, ' ');
        return l + "\n";
    };
    std::string header_line = header;
    header_line.resize(127, ' ');
    header_line += "\n";
    struct {
        std::string table;
        bool present;
    } const cases[] = {
        {header_line + line("eth0"), false},
        {header_line + line("eth0") + line("tun.zv"), true},
        {header_line + line("eth0") + line("eth1") + line("eth2") + line("eth3") + line("tun.zv"),
         true},  // in the second piece
        {header_line + line("tun.zv0"), true},    // any name holding it counts
        {"", false},
        {std::string(510, 'x') + "tun.zv", false},  // split across two pieces: not seen
        {std::string(506, 'x') + "tun.zv", true},   // ends exactly at the piece's end
        {std::string("\0tun.zv", 7), false},          // a piece is text up to its first NUL
        {std::string(512, '\0') + "tun.zv\n", true},  // the NULs end the first piece only
    };
    for (const auto& c : cases) {
        test_tree tree;
        tree.write("route", c.table);
        EXPECT_EQ(detail::route_table_has_tunnel(tree.path("route").c_str()), c.present)
            << c.table.size() << " bytes";
    }
    test_tree tree;
    EXPECT_FALSE(detail::route_table_has_tunnel(tree.path("missing").c_str()));
    tree.mkdirs("dir/");  // opens, but every read fails: the scan ends
    EXPECT_FALSE(detail::route_table_has_tunnel(tree.path("dir").c_str()));
}

TEST(Settings, FlagsFromThePackage) {
    struct {
        const char* file;
        watch_settings expected;
    } const cases[] = {
        {"config network 'network'\n"
         "\toption mode 'router'\n\toption vpn_routing '1'\n\toption vpn_service 'zvvpn'\n"
         "\toption chilli 'true'\n"
         "config tc 'tc'\n\toption enable '1'\n",
         {0, true, true, true, true, true}},
        {"config network 'network'\n\toption mode 'ap-router'\n\toption vpn_service 'openvpn'\n",
         {0, true, false, false, false, false}},
        {"config network 'network'\n\toption mode 'Router'\n\tlist chilli '1'\n",
         {0, false, false, false, false, false}},  // case-sensitive; a list reads as none
        {"config network\n\toption mode 'router'\n",
         {0, false, false, false, false, false}},  // anonymous: no section named network
    };
    for (const auto& c : cases) {
        test_tree tree;
        tree.write("etc/config/zarvik", c.file);
        config_handle* config = detail::config_load_at(tree.root().c_str(), "zarvik");
        ASSERT_NE(config, nullptr) << c.file;
        watch_settings s{};
        s.config_mtime = 42;
        detail::settings_from_config(config, s);
        config_release(config);
        EXPECT_EQ(s.config_mtime, 42);
        EXPECT_EQ(s.router_mode, c.expected.router_mode) << c.file;
        EXPECT_EQ(s.vpn_routing, c.expected.vpn_routing) << c.file;
        EXPECT_EQ(s.own_vpn_service, c.expected.own_vpn_service) << c.file;
        EXPECT_EQ(s.chilli_enabled, c.expected.chilli_enabled) << c.file;
        EXPECT_EQ(s.tc_enabled, c.expected.tc_enabled) << c.file;
    }
    watch_settings all_on{0, true, true, true, true, true};
    detail::settings_from_config(nullptr, all_on);
    EXPECT_FALSE(all_on.router_mode || all_on.vpn_routing || all_on.own_vpn_service ||
                 all_on.chilli_enabled || all_on.tc_enabled);
}

TEST(ActionTable, RowsInOrderWithTheirPrograms) {
    struct {
        std::int32_t watch_state::*counter;
        std::int32_t limit;
        const char* path;
        const char* argument;
    } const expected[] = {
        {&watch_state::cron_misses, 3, "/etc/init.d/cron", "restart"},
        {&watch_state::ssh_misses, 3, "/etc/init.d/dropbear", "restart"},
        {&watch_state::openvpn_misses, 3, "/etc/init.d/zarvik", "start"},
        {&watch_state::route_pulse_misses, 12, "/sbin/zv_pulse", "get_new"},
        {&watch_state::route_reboot_misses, 30, "/sbin/reboot", nullptr},
        {&watch_state::chilli_misses, 3, "/etc/init.d/chilli", "restart"},
        {&watch_state::tm_tcp_misses, 3, "/etc/tc/restart", nullptr},
        {&watch_state::ntpclient_misses, 3, "/bin/sh", "/etc/hotplug.d/iface/20-ntpclient"},
        {&watch_state::dnsmasq_misses, 3, "/etc/init.d/dnsmasq", "restart"},
    };
    static_assert(sizeof expected / sizeof expected[0] == sizeof ACTION_TABLE / sizeof ACTION_TABLE[0]);
    for (std::size_t i = 0; i < sizeof expected / sizeof expected[0]; ++i) {
        const action_row& row = ACTION_TABLE[i];
        EXPECT_TRUE(row.counter == expected[i].counter) << "row " << i + 1;
        EXPECT_EQ(row.limit, expected[i].limit) << "row " << i + 1;
        EXPECT_STREQ(row.path, expected[i].path) << "row " << i + 1;
        if (expected[i].argument == nullptr)
            EXPECT_EQ(row.argument, nullptr) << "row " << i + 1;
        else
            EXPECT_STREQ(row.argument, expected[i].argument) << "row " << i + 1;
        EXPECT_EQ(row.second_path != nullptr, i == 2) << "row " << i + 1;
        EXPECT_EQ(row.path[0], '/') << "absolute paths only";
    }
    EXPECT_STREQ(ACTION_TABLE[2].second_path, "/etc/init.d/openvpn");
    EXPECT_STREQ(ACTION_TABLE[2].second_argument, "restart");
}

// The programs the action phase asked for, in order; nothing is started.
std::vector<std::string> started;

void record_action(const char* path, const char* argument) {
    started.push_back(std::string(path) + (argument != nullptr ? std::string(" ") + argument : ""));
}

std::vector<std::string> run_action_phase(watch_state& state) {
    started.clear();
    action_phase(state, record_action);
    return started;
}

TEST(ActionPhase, CountersBelowTheirLimitsStartNothingAndStayPut) {
    watch_state state{2, 2, 2, 2, 2, 2, 2, 2, 11, 29};
    const watch_state before = state;
    EXPECT_TRUE(run_action_phase(state).empty());
    EXPECT_EQ(std::memcmp(&state, &before, sizeof state), 0);
}

TEST(ActionPhase, EachCounterAtItsLimitStartsItsProgramsAndIsReset) {
    struct {
        std::int32_t watch_state::*counter;
        std::int32_t value;
        std::vector<std::string> programs;
    } const cases[] = {
        {&watch_state::cron_misses, 3, {"/etc/init.d/cron restart"}},
        {&watch_state::ssh_misses, 4, {"/etc/init.d/dropbear restart"}},
        {&watch_state::openvpn_misses, 3, {"/etc/init.d/zarvik start", "/etc/init.d/openvpn restart"}},
        {&watch_state::route_pulse_misses, 12, {"/sbin/zv_pulse get_new"}},
        {&watch_state::route_reboot_misses, 30, {"/sbin/reboot"}},
        {&watch_state::chilli_misses, 3, {"/etc/init.d/chilli restart"}},
        {&watch_state::tm_tcp_misses, 3, {"/etc/tc/restart"}},
        {&watch_state::ntpclient_misses, 3, {"/bin/sh /etc/hotplug.d/iface/20-ntpclient"}},
        {&watch_state::dnsmasq_misses, 3, {"/etc/init.d/dnsmasq restart"}},
    };
    for (const auto& c : cases) {
        watch_state state{};
        state.*c.counter = c.value;
        EXPECT_EQ(run_action_phase(state), c.programs) << c.programs[0];
        EXPECT_EQ(state.*c.counter, 0) << c.programs[0];
    }
}

// ---- the observation phase, with the process table in the test's hands

// What the finder was asked, and which services it reports missing.
std::vector<std::string> looked_up;
std::vector<std::string> missing_services;

int fake_find(const char* name, int zombie_limit) {
    looked_up.push_back(std::string(name) + " " + std::to_string(zombie_limit));
    for (const std::string& m : missing_services)
        if (m == name) return -1;
    return 4242;
}

// The settings stay those given: the test machine has no package file (the
// phase reloads only when /etc/config/zarvik exists).
bool settings_stay_put() {
    struct stat st;
    return stat("/etc/config/zarvik", &st) != 0;
}

watch_settings all_checks_on() {
    watch_settings s{};
    s.router_mode = s.chilli_enabled = s.tc_enabled = true;
    return s;
}

TEST(ObservePhase, EachServiceIsLookedUpWithItsZombieLimit) {
    if (!settings_stay_put()) GTEST_SKIP() << "this machine has /etc/config/zarvik";
    watch_state state{};
    watch_settings settings = all_checks_on();
    looked_up.clear();
    missing_services.clear();
    detail::observe_with(state, settings, fake_find);
    EXPECT_EQ(looked_up, (std::vector<std::string>{"crond 0", "dropbear 10", "openvpn 0",
                                                   "ntpclient 0", "chilli 10", "dnsmasq 0",
                                                   "tm_tcp 0"}));
}

// One check cycle's observation. The load is this machine's: its counter is
// left out, so that a busy test machine starts no load action.
void observe(watch_state& state, watch_settings& settings) {
    detail::observe_with(state, settings, fake_find);
    state.high_load_cycles = 0;
}

TEST(ObservePhase, ACheckSwitchedOffKeepsItsCounterAndResumesFromIt) {
    if (!settings_stay_put()) GTEST_SKIP() << "this machine has /etc/config/zarvik";
    missing_services = {"chilli", "dnsmasq", "tm_tcp"};
    watch_state state{};
    watch_settings settings = all_checks_on();
    for (int cycle = 0; cycle < 2; ++cycle) observe(state, settings);
    EXPECT_EQ(state.chilli_misses, 2);
    EXPECT_EQ(state.dnsmasq_misses, 2);
    EXPECT_EQ(state.tm_tcp_misses, 2);
    settings.chilli_enabled = false;  // chilli off: chilli, dnsmasq and tm_tcp go unwatched
    for (int cycle = 0; cycle < 2; ++cycle) {
        observe(state, settings);
        EXPECT_TRUE(run_action_phase(state).empty());
    }
    EXPECT_EQ(state.chilli_misses, 2);
    EXPECT_EQ(state.tm_tcp_misses, 2);
    settings.chilli_enabled = true;  // on again: the next cycle restarts them
    observe(state, settings);
    EXPECT_EQ(run_action_phase(state),
              (std::vector<std::string>{"/etc/init.d/chilli restart", "/etc/tc/restart",
                                        "/etc/init.d/dnsmasq restart"}));
    // tc alone off: tm_tcp goes uncounted while chilli and dnsmasq are counted.
    settings.tc_enabled = false;
    observe(state, settings);
    observe(state, settings);
    EXPECT_EQ(state.tm_tcp_misses, 0);
    EXPECT_EQ(state.chilli_misses, 2);
    missing_services.clear();
}

// The daemon's log read by the test, and a watchdog stand-in (/dev/null) so
// that stop signals count; the stop signal is blocked, as in the daemon.
class ActionPhaseStopping : public ::testing::Test {
protected:
    void SetUp() override {
        detail::log_use_path(path_.c_str());
        log_open("zv_watchd", LOG_DAEMON);
        sigset_t stop;
        sigemptyset(&stop);
        sigaddset(&stop, SIGTERM);
        ASSERT_EQ(sigprocmask(SIG_BLOCK, &stop, &mask_before_), 0);
        watchdog_fd = open("/dev/null", O_WRONLY | O_CLOEXEC);
        ASSERT_GE(watchdog_fd, 0);
    }
    void TearDown() override {
        close(watchdog_fd);
        watchdog_fd = -1;
        sigset_t stop;
        sigemptyset(&stop);
        sigaddset(&stop, SIGTERM);
        const timespec none{0, 0};
        while (sigtimedwait(&stop, nullptr, &none) == SIGTERM) {
        }
        sigprocmask(SIG_SETMASK, &mask_before_, nullptr);
        detail::log_reset();
        detail::log_use_path(nullptr);
    }
    test_tree tree_;
    const std::string path_ = tree_.path("log");
    test_logger logger_{path_};
    sigset_t mask_before_;
};

// The stop signal comes while the first program is being started.
void record_then_stop(const char* path, const char* argument) {
    record_action(path, argument);
    raise(SIGTERM);
}

TEST_F(ActionPhaseStopping, NoRowAnnouncesAnActionOnceAStopCame) {
    watch_state state{};
    state.cron_misses = 3;
    state.ssh_misses = 3;
    state.dnsmasq_misses = 3;
    state.high_load_cycles = 3;
    started.clear();
    action_phase(state, record_then_stop);
    EXPECT_EQ(started, std::vector<std::string>{"/etc/init.d/cron restart"});
    std::vector<std::string> texts;
    for (const std::string& line : logger_.take()) texts.push_back(log_text(line));
    EXPECT_EQ(texts, std::vector<std::string>{"The cron process died, restarting"});
}

// Critical load with a watchdog: the driver takes the 1-second timeout (the
// board resets), or refuses it, and then the reboot command must reset the
// router; a stop that came meanwhile prevents both.
class CriticalLoad : public ActionPhaseStopping {
protected:
    void TearDown() override {
        timeout_refusal = ENOTTY;
        stop_during_load_line = stop_during_request = false;
        ActionPhaseStopping::TearDown();
    }
};

TEST_F(CriticalLoad, TheDriversAnswerAndAStopDuringTheEmergency) {
    const std::vector<std::string> reboot = {"/sbin/reboot"}, nothing = {};
    struct {
        const char* what;
        int refusal;
        bool stop_in_line, stop_in_request;
        std::vector<int> requests;
        std::vector<std::string> started;
    } const cases[] = {
        {"accepted", 0, false, false, {1}, nothing},
        {"EINVAL: its shortest timeout is longer", EINVAL, false, false, {1}, reboot},
        {"EOPNOTSUPP: it cannot change the timeout", EOPNOTSUPP, false, false, {1}, reboot},
        {"ENOTTY: an older driver without the request", ENOTTY, false, false, {1}, reboot},
        {"accepted, stop during the line", 0, true, false, {}, nothing},
        {"refused, stop during the line", EINVAL, true, false, {}, nothing},
        {"refused, stop during the request", EINVAL, false, true, {1}, nothing},
    };
    sigset_t stop;
    sigemptyset(&stop);
    sigaddset(&stop, SIGTERM);
    for (const auto& c : cases) {
        timeout_refusal = c.refusal;
        stop_during_load_line = c.stop_in_line;
        stop_during_request = c.stop_in_request;
        timeout_requests.clear();
        watch_state state{};
        state.high_load_cycles = 3;
        EXPECT_EQ(run_action_phase(state), c.started) << c.what;
        EXPECT_EQ(timeout_requests, c.requests) << c.what;
        std::vector<std::string> texts;
        for (const std::string& line : logger_.take()) texts.push_back(log_text(line));
        EXPECT_EQ(texts, std::vector<std::string>{"Critical system load level, triggering reset!"})
            << c.what;
        EXPECT_EQ(state.high_load_cycles, 3) << c.what;
        const timespec none{0, 0};
        while (sigtimedwait(&stop, nullptr, &none) == SIGTERM) {
        }
    }
}

TEST(ActionPhase, TheLoadActionComesLastAndItsCounterStays) {
    ASSERT_LT(watchdog_fd, 0);  // no watchdog: the reboot command is the load's action
    watch_state state{};
    state.high_load_cycles = 3;
    state.cron_misses = 3;
    state.route_reboot_misses = 30;
    state.dnsmasq_misses = 3;
    EXPECT_EQ(run_action_phase(state),
              (std::vector<std::string>{"/etc/init.d/cron restart", "/sbin/reboot",
                                        "/etc/init.d/dnsmasq restart", "/sbin/reboot"}));
    EXPECT_EQ(state.high_load_cycles, 3);
    EXPECT_EQ(state.cron_misses + state.route_reboot_misses + state.dnsmasq_misses, 0);
    // While the load stays high, every cycle again.
    state.high_load_cycles = 4;
    EXPECT_EQ(run_action_phase(state), std::vector<std::string>{"/sbin/reboot"});
}

}  // namespace
