"""Start-up, query mode and the watchdog device, with the real daemon in a sandbox."""

import re
import signal
import unittest

from zvsandbox import EMULATED, ERR, INFO, LOG_USER, LOG_CRIT, Sandbox, TERMINATION_SIGNALS

OPENED = "Opened /dev/watchdog - polling every 5 seconds"
EXCLUDED = "Running on TL-WR1043ND v1 - will not use hardware watchdog"
STOPPING = "Stopping watchdog timer"


def sandbox(test, **kwargs):
    sb = Sandbox(**kwargs)
    test.addCleanup(sb.close)
    return sb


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

    def test_board_names(self):
        long_name = "x" * 255 + "Y" + "z" * 44   # 300 bytes: the 256th, Y, is removed
        cases = [
            # file content, expected "got board" text (None: no such line), watchdog used
            ("tl-wr1043nd\n", "tl-wr1043nd", False),
            ("tl-wr1043nd", "tl-wr1043n", True),
            ("tl-wr1043nd\r\n", "tl-wr1043nd\r", True),
            ("TL-WR1043ND\n", "TL-WR1043ND", True),
            ("", "", True),
            (None, None, True),
            (long_name, "x" * 255, True),
        ]
        for content, shown, used in cases:
            with self.subTest(board=content if content is None else content[:20]):
                sb = sandbox(self, board=content).start()
                expected = [(INFO, "checking board name")]
                if shown is not None:
                    expected.append((INFO, f"got board: [{shown}]"))
                expected.append((INFO, OPENED if used else EXCLUDED))
                with sb.before_cycle(1):     # five ticks after start-up
                    self.assertEqual(log_lines(sb), expected)
                    self.assertEqual(len(sb.rec.feeds()), 5 if used else 0)
                    self.assertEqual(sb.query(), 0)
                sb.signal(signal.SIGTERM)
                if used:
                    self.assertEqual(sb.exit_status(), "exited 0")
                    sb.rec.wait_log(STOPPING)
                else:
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


class WatchdogTest(unittest.TestCase):
    def test_feeds_are_zero_bytes_once_per_tick(self):
        sb = sandbox(self).start()
        sb.rec.wait_feeds(40)
        feeds = sb.rec.feeds()
        self.assertEqual({e.byte for e in feeds}, {b"\0"})
        gaps = [b.time - a.time for a, b in zip(feeds, feeds[1:])]
        # 100 ms ticks; the check cycles in between take next to nothing.
        self.assertAlmostEqual(sum(gaps) / len(gaps), 0.1, delta=0.03)
        self.assertLess(max(gaps), 0.5)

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
                closed = sb.rec.wait_until(
                    lambda ev: [e for e in ev if e.kind == "wd_close"], 5, "watchdog closed")[0]
                stopping = sb.rec.wait_log(STOPPING)
                self.assertEqual(stopping.pri, INFO)
                self.assertEqual(sb.rec.texts().count(STOPPING), 1)
                feeds = sb.rec.feeds()
                self.assertEqual(feeds[-1].byte, b"V")
                self.assertEqual({e.byte for e in feeds[:-1]}, {b"\0"}, "'V' exactly once, last")
                self.assertLessEqual(feeds[-1].time, closed.time)


if __name__ == "__main__":
    unittest.main()
