"""Start-up, query mode and the watchdog device, with the real daemon in a sandbox."""

import os
import re
import signal
import time
import unittest

from texts import CHILLI, DNSMASQ, EXCLUDED, OPENED, OPENVPN, STOPPING, TM_TCP, got_board
from zvsandbox import (BASE_SERVICES, DEFAULT_DEADLINE, EMULATED, ERR, INFO, LOG_USER, LOG_CRIT,
                       WARNING, Sandbox, TERMINATION_SIGNALS, proc_status, signal_masks)


def sandbox(test, **kwargs):
    return Sandbox.for_test(test, **kwargs)


def log_lines(sb):
    return [(e.pri, e.text) for e in sb.rec.logs()]


class QueryModeTest(unittest.TestCase):
    def test_alone_the_asker_does_not_count(self):
        sb = sandbox(self).start(args=["running"], wait_started=False)
        self.assertEqual(sb.exit_status(), "exited 1")
        self.assertEqual(sb.rec.logs(ident=None), [], "query mode opens no log")

    def test_finds_a_running_daemon_started_with_any_other_argument(self):
        for args in (["start"], ["Running", "running"]):
            with self.subTest(args=args):
                sb = sandbox(self).start(args=args)
                sb.rec.wait_feeds(2)
                self.assertEqual(sb.query(), 0)
                self.assertEqual(sb.query(), 0, "the query leaves the daemon alone")
                sb.signal(signal.SIGTERM)
                self.assertEqual(sb.exit_status(), "exited 0")
                self.assertEqual(sb.query(), 1)

    def test_unreadable_proc_is_logged_without_identity_or_facility_set(self):
        sb = sandbox(self).start(args=["running"], proc=False, wait_started=False)
        self.assertEqual(sb.exit_status(), "exited 1")
        text = "Unable to open /proc: No such file or directory"
        line = sb.rec.wait_until(
            lambda events: next((e for e in events if e.kind == "log" and e.text == text), None),
            20, text)
        # No openlog: the C library's default identity and the facility
        # LOG_USER. glibc takes the program name, uClibc-ng says "syslog",
        # musl gives none.
        self.assertIn(line.ident, ("zv_watchd", "syslog", ""))
        self.assertEqual(line.pri, LOG_USER | LOG_CRIT)
        self.assertTrue(line.raw.startswith(b"<10>"), line.raw)


class StartUpTest(unittest.TestCase):
    def test_log_order_priorities_and_identity(self):
        sb = sandbox(self).start()
        with sb.before_cycle(1):     # start-up is over; the daemon waits there
            logs = sb.rec.logs(ident=None)
        self.assertEqual([(e.pri, e.ident, e.text) for e in logs], [
            (INFO, "zv_watchd", "checking board name"),
            (INFO, "zv_watchd", "got board: [generic-board]"),
            (INFO, "zv_watchd", OPENED),
        ])
        for e in logs:   # "<30>Mmm dd hh:mm:ss zv_watchd: text", no pid
            self.assertRegex(e.raw, rb"^<30>\w{3} [ \d]\d \d\d:\d\d:\d\d zv_watchd: ")

    def test_excluded_board_never_opens_the_device(self):
        # How the name is read from any content is proven by the reader's unit
        # table, and missing, huge, unreadable, directory and FIFO files by the
        # hostile-input run; here the whole start-up on the one excluded name.
        sb = sandbox(self, board="tl-wr1043nd\n").start()
        expected = [(INFO, "checking board name"), (INFO, got_board("tl-wr1043nd")),
                    (INFO, EXCLUDED)]
        with sb.before_cycle(1):     # five ticks after start-up
            self.assertEqual(log_lines(sb), expected)
            self.assertEqual(sb.query(), 0)
        sb.signal(signal.SIGTERM)
        # No device, no handler: SIGTERM has its default action.
        self.assertEqual(sb.exit_status(), f"signaled {int(signal.SIGTERM)}")
        self.assertEqual(log_lines(sb), expected)
        self.assertEqual(sb.rec.events("feed") + sb.rec.events("wd_close"), [],
                         "the device was never opened")

    def test_control_socket_failure_ends_start_up(self):
        sb = sandbox(self).start(no_inet=True, wait_started=False)
        self.assertEqual(sb.exit_status(), "exited 1")
        sb.rec.wait_log(re.compile("^Can not open"))
        self.assertEqual(log_lines(sb), [
            (ERR, "Can not open wireless control socket: Address family not supported by protocol"),
        ])
        self.assertEqual(sb.rec.events("feed") + sb.rec.events("wd_close"), [],
                         "the device was never opened")

    def test_missing_device_runs_on_without_watchdog(self):
        sb = sandbox(self, watchdog=False).start()
        with sb.before_cycle(1):
            self.assertEqual(log_lines(sb), [(INFO, "checking board name"),
                                             (INFO, "got board: [generic-board]")])
            self.assertEqual(sb.query(), 0)
        sb.signal(signal.SIGTERM)
        self.assertEqual(sb.exit_status(), f"signaled {int(signal.SIGTERM)}")
        self.assertNotIn(STOPPING, sb.rec.texts())

    @unittest.skipIf(EMULATED, "the emulator's system calls are not the daemon's")
    def test_busy_device_runs_on_without_watchdog(self):
        # Another holder keeps the device: its open fails with EBUSY.
        sb = sandbox(self).start(strace="openat", strace_args=[
            "-P", "/dev/watchdog", "-e", "inject=openat:error=EBUSY"])
        with sb.before_cycle(1):
            self.assertEqual(log_lines(sb), [(INFO, "checking board name"),
                                             (INFO, got_board("generic-board"))])
            self.assertIn("EBUSY (Device or resource busy) (INJECTED)", sb.strace_log())
            masks = signal_masks(proc_status(sb.daemon_pid))
        stops = sum(1 << (int(sig) - 1) for sig in TERMINATION_SIGNALS)
        self.assertEqual(masks["SigBlk"] & stops, 0, "stop signals blocked")
        self.assertEqual(masks["SigCgt"] & stops, 0, "stop signals caught")
        self.assertEqual(masks["SigIgn"] & stops, 0, "stop signals ignored")
        sb.signal(signal.SIGTERM)
        self.assertEqual(sb.exit_status(), f"signaled {int(signal.SIGTERM)}")
        self.assertEqual(sb.rec.events("feed") + sb.rec.events("wd_close"), [])

    @unittest.skipIf(EMULATED, "the emulator's system calls are not the daemon's")
    def test_stop_between_the_device_open_and_the_handlers(self):
        """The open of the device returns only after a delay (strace holds it
        there): the device is open, the stop handlers are not yet in place."""
        stops = sum(1 << (int(sig) - 1) for sig in TERMINATION_SIGNALS)
        # The moment is proven, not assumed: the descriptor seen before the
        # signal, no handler seen after it. A harness too slow to hit the
        # window (a loaded machine) tries again in a new sandbox.
        for attempt in range(5):
            sb = sandbox(self).start(strace="openat", strace_args=[
                "-P", "/dev/watchdog", "-e", "inject=openat:delay_exit=1500000"])
            pid = sb.daemon_pid
            wait_for_device_fd(pid)
            sb.signal(signal.SIGTERM)
            status = proc_status(pid)
            # Gone or a zombie already: the moment is unknown, try again.
            caught = status is None or status["State"].startswith("Z") or \
                signal_masks(status)["SigCgt"] & stops
            self.assertEqual(sb.exit_status(), "exited 0")
            sb.rec.wait_closed()
            self.assertEqual([e.byte for e in sb.rec.feeds()], [b"V"],
                             "a stop right after the open still disarms the watchdog")
            if not caught:
                return
        self.fail("the handlers were in place at every signal: the window was never hit")


def wait_for_device_fd(pid, timeout=20):
    """Waits until pid holds the watchdog device open."""
    end = time.monotonic() + timeout
    while True:
        try:
            targets = [os.readlink(f"/proc/{pid}/fd/{fd}") for fd in os.listdir(f"/proc/{pid}/fd")]
        except FileNotFoundError:
            targets = []
        if any(t.endswith("/watchdog") for t in targets):
            return
        if time.monotonic() > end:
            raise AssertionError("the device was never opened")
        time.sleep(0.005)


class WatchdogTest(unittest.TestCase):
    def test_feeds_are_zero_bytes_once_per_tick(self):
        # Every watched service runs: no child ends and cuts a pause short.
        sb = sandbox(self, services=BASE_SERVICES)
        started = time.monotonic()      # before the daemon can write anything
        sb.start()
        sb.wait_cycle_begun(7)
        sb.drain()
        feeds = sb.rec.feeds()
        self.assertEqual({e.byte for e in feeds}, {b"\0"})
        # Six feeds from one check cycle to the next, five before the first:
        # one per pause, never one skipped or doubled.
        events = sb.rec.events()
        marks = [e.seq for e in sb.rec.cycles()[:7]]
        per_cycle = [sum(e.kind == "feed" for e in events[a:b]) for a, b in
                     zip([0] + marks, marks)]
        self.assertEqual(per_cycle, [5] + [6] * 6)
        # A pause is never shorter than the 100 ms tick: the k-th feed comes
        # (k-1) ticks after the start at the earliest, whatever the harness's
        # delays (they only make it later).
        early = [(k, round(e.time - started, 3)) for k, e in enumerate(feeds[:41], 1)
                 if e.time - started < (k - 1) * 0.1 - 0.001]
        self.assertEqual(early, [], "feeds before their tick")
        # Nor much longer: the mean over 40 ticks takes in the harness's delay
        # only at its two ends (and its answer to each cycle's read of the
        # load); the bound stops short of a tick twice too long.
        mean = (feeds[40].time - feeds[0].time) / 40
        self.assertLess(mean, 0.18, "the tick is too long")

    @unittest.skipIf(EMULATED, "the emulator answers the watchdog ioctls itself")
    def test_timeout_of_30_seconds_is_requested_right_after_the_open(self):
        sb = sandbox(self).start(strace="openat,ioctl,write")
        sb.rec.wait_feeds(3)
        sb.signal(signal.SIGTERM)
        self.assertEqual(sb.exit_status(), "exited 0")
        calls = sb.strace_log().splitlines()
        opened = [c for c in calls if '"/dev/watchdog"' in c]
        self.assertEqual(len(opened), 1, opened)
        m = re.search(r'openat\(AT_FDCWD, "/dev/watchdog", (\S+)\) = (\d+)$', opened[0])
        self.assertIsNotNone(m, opened[0])
        self.assertIn("O_WRONLY", m.group(1))
        self.assertIn("O_CLOEXEC", m.group(1))
        fd = m.group(2)
        on_device = [re.sub(r"^\S+ ", "", c) for c in calls[calls.index(opened[0]) + 1:]
                     if re.search(rf"(ioctl|write)\({fd}, ", c)]
        self.assertRegex(on_device[0], rf"^ioctl\({fd}, WDIOC_SETTIMEOUT, \[30\]")
        self.assertEqual([c for c in on_device if "ioctl" in c], on_device[:1],
                         "one timeout request, nothing else")
        self.assertRegex(on_device[1], rf'^write\({fd}, "\\0", 1\)\s+= 1')

    def test_stop_sequence_for_each_termination_signal(self):
        for sig in TERMINATION_SIGNALS:
            with self.subTest(signal=sig.name):
                sb = sandbox(self).start()
                sb.rec.wait_feeds(5)
                sb.signal(sig)
                self.assertEqual(sb.exit_status(), "exited 0")
                closed = sb.rec.wait_closed()
                stopping = sb.rec.wait_log(STOPPING)
                self.assertEqual(stopping.pri, INFO)
                self.assertEqual(sb.rec.texts().count(STOPPING), 1)
                feeds = sb.rec.feeds()
                self.assertEqual(feeds[-1].byte, b"V")
                self.assertEqual({e.byte for e in feeds[:-1]}, {b"\0"}, "'V' exactly once, last")
                self.assertLessEqual(feeds[-1].time, closed.time)


# Nothing runs but crond, dropbear and ntpclient: every third cycle five
# children start, with four action lines and five "Child returned" lines.
WATCH_ALL = ("config network 'network'\n\toption mode 'router'\n\toption chilli '1'\n\n"
             "config tc 'tc'\n\toption enable '1'\n")
RESTARTS = [OPENVPN, CHILLI, TM_TCP, DNSMASQ]
SCRIPTS = ["/etc/init.d/zarvik", "/etc/init.d/openvpn", "/etc/init.d/chilli", "/etc/tc/restart",
           "/etc/init.d/dnsmasq"]


class LoggerTest(unittest.TestCase):
    def assertIntact(self, sb, cycle):
        """The action lines of cycle, each whole, in the table's order."""
        lines = [e for e in sb.rec.logs() if sb.rec.cycle_of(e) == cycle and e.pri == WARNING]
        self.assertEqual([e.text for e in lines], RESTARTS)
        for e in lines:
            self.assertRegex(e.raw, rb"^<28>\w{3} [ \d]\d \d\d:\d\d:\d\d zv_watchd: The [a-z_]+ "
                             rb"process died, [a-z_, ]+$")

    def test_a_logger_that_stops_reading_holds_up_nothing(self):
        sb = sandbox(self, config=WATCH_ALL, services=BASE_SERVICES)
        def wedge(sb):
            sb.hold_log()
            sb.fill_log()
        sb.start(setup=wedge)
        # Three rounds of restarts with nobody reading and the queue full:
        # the daemon goes on feeding on time.
        sb.wait_cycle_done(9)
        feeds = sb.rec.feeds()
        self.assertGreaterEqual(len(feeds), 6 * 9)
        # A daemon held by its logger feeds no more at all, one that waits
        # for it at each line falls behind: cycles 1 to 9 are 48 ticks (4.8 s)
        # whatever the logger does. Twice that leaves room for a busy
        # machine's delays, which count only at the two ends.
        cycles = sb.rec.cycles()
        self.assertLess(cycles[8].time - cycles[0].time, 2 * 48 * sb.tick, "feeds held up")
        calls = sb.rec.wait_until(lambda ev: len(sb.actions()) >= 3 * len(SCRIPTS) and sb.actions(),
                                  DEFAULT_DEADLINE, "three rounds of actions")
        self.assertEqual(sorted(p for p, _, _ in calls), sorted(SCRIPTS * 3))

        # The logger reads again: the queued lines come, then new lines whole.
        with sb.before_cycle(11):
            sb.resume_log()
        sb.wait_cycle_begun(13)
        self.assertIntact(sb, 12)

        # A new logger at /dev/log (as after a restart of syslogd): new lines
        # reach it whole.
        with sb.before_cycle(14):
            sb.replace_log()
        sb.wait_cycle_begun(16)
        self.assertIntact(sb, 15)

        # Held and full again: a stop disarms the watchdog at once.
        sb.hold_log()
        sb.fill_log()
        sb.rec.wait_feeds(len(sb.rec.feeds()) + 3)
        sb.signal(signal.SIGTERM)
        self.assertEqual(sb.exit_status(), "exited 0")
        sb.rec.wait_closed()
        bytes_ = [e.byte for e in sb.rec.feeds()]
        self.assertEqual(bytes_[-1], b"V")
        self.assertEqual(set(bytes_[:-1]), {b"\0"})



if __name__ == "__main__":
    unittest.main()
