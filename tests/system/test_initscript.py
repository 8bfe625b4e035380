"""The init script a firmware ships (daemon/zv_watchd.init), run by busybox sh
inside the sandbox, with busybox's setsid and sleep first in PATH."""

import os
import signal
import stat
import subprocess
import time
import unittest

from zvsandbox import Sandbox, _comm, _state

SCRIPT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "daemon",
                      "zv_watchd.init")
OPENED = "Opened /dev/watchdog - polling every 5 seconds"
STOPPING = "Stopping watchdog timer"
BUSYBOX = "/usr/bin/busybox"


class InitScriptTest(unittest.TestCase):
    def setUp(self):
        # The sandbox's own command is a query that finds nothing and ends:
        # the sandbox then stays, with no daemon, for the script to start one.
        self.sb = Sandbox()
        self.addCleanup(self.sb.close)
        with open(SCRIPT) as f:
            text = f.read().replace("@ZV_DAEMON_PATH@", "/zv/zv_watchd")
        self.sb.write_file("/etc/init.d/zv_watchd", text, mode=0o755)
        os.makedirs(self.sb.host_path("/tmp/bb"))
        for applet in ("setsid", "sleep"):
            os.symlink(BUSYBOX, self.sb.host_path(f"/tmp/bb/{applet}"))
        self.sb.start(args=["running"], wait_started=False)
        self.assertEqual(self.sb.exit_status(), "exited 1")

    def init(self, command, timeout=30, by_path=False):
        """Runs the script, with busybox sh or, as init does, by its path (its
        process is then named after the file, like the daemon); a daemon that
        kept the caller's output open would hold this call until the timeout."""
        started = time.monotonic()
        shell = [] if by_path else [BUSYBOX, "sh"]
        r = subprocess.run(
            self.sb.nsenter("/usr/bin/env", "PATH=/tmp/bb:/usr/sbin:/usr/bin:/sbin:/bin",
                            *shell, "/etc/init.d/zv_watchd", command),
            stdin=subprocess.DEVNULL, capture_output=True, timeout=timeout)
        return r.returncode, r.stdout.decode() + r.stderr.decode(), time.monotonic() - started

    def daemons(self):
        return [pid for pid in self.sb.members()
                if _comm(pid) == "zv_watchd" and _state(pid) not in (None, "Z")]

    def test_start_detaches_and_start_again_starts_no_second(self):
        rc, out, took = self.init("start", by_path=True)
        self.assertEqual((rc, out), (0, ""))
        self.assertLess(took, 10)
        pid = self.sb.wait_pid("zv_watchd")
        self.sb.rec.wait_log(OPENED)
        self.sb.rec.wait_feeds(3)
        with open(f"/proc/{pid}/stat") as f:
            fields = f.read().rsplit(")", 1)[1].split()
        self.assertEqual(int(fields[3]), pid, "the daemon leads a session of its own")
        self.assertEqual(int(fields[4]), 0, "and has no controlling terminal")
        for fd in (0, 1, 2):
            st = os.stat(f"/proc/{pid}/fd/{fd}")
            self.assertTrue(stat.S_ISCHR(st.st_mode) and st.st_rdev == os.makedev(1, 3),
                            f"fd {fd} is /dev/null")

        rc, out, _ = self.init("start")
        self.assertEqual(rc, 0)
        self.assertIn("already running", out)
        time.sleep(0.5)
        self.assertEqual(self.daemons(), [pid])
        rc, out, _ = self.init("status")
        self.assertEqual((rc, out.strip()), (0, "zv_watchd is running"))

    def test_stop_returns_after_the_magic_close_and_restart_arms_again(self):
        self.init("start")
        first = self.sb.wait_pid("zv_watchd")
        self.sb.rec.wait_feeds(3)
        rc, out, _ = self.init("stop", by_path=True)
        self.assertEqual((rc, out), (0, ""))
        self.assertEqual(self.daemons(), [], "stop returns only once the daemon is gone")
        # Gone, so the device is already closed: what the harness takes in
        # now holds the close.
        self.sb.drain()
        self.assertEqual(len(self.sb.rec.events("wd_close")), 1, "the watchdog device closed")
        self.assertEqual(self.sb.rec.feeds()[-1].byte, b"V", "disarmed by the magic close")
        self.assertEqual(self.sb.rec.texts().count(STOPPING), 1)
        rc, out, _ = self.init("status")
        self.assertEqual((rc, out.strip()), (3, "zv_watchd is not running"))

        rc, out, _ = self.init("stop")
        self.assertEqual((rc, out), (0, ""), "stopping a stopped daemon is no error")

        rc, out, _ = self.init("restart", by_path=True)
        self.assertEqual(rc, 0, out)
        second = self.sb.wait_pid("zv_watchd")
        self.assertNotEqual(second, first)
        self.sb.rec.wait_log(OPENED, count=2)
        rc, out, _ = self.init("restart")
        self.assertEqual(rc, 0, out)
        self.sb.rec.wait_log(OPENED, count=3)
        self.assertEqual(self.sb.rec.texts().count(STOPPING), 2)
        self.assertEqual(len(self.daemons()), 1)
        self.assertNotIn(second, self.daemons())

    def test_stop_gives_up_after_a_bounded_wait(self):
        # Something named zv_watchd that ignores SIGTERM: stop must neither
        # hang nor kill it harder.
        stubborn = subprocess.Popen(self.sb.nsenter(
            "/usr/bin/python3", "-c",
            "import ctypes, signal, time\n"
            "signal.signal(signal.SIGTERM, signal.SIG_IGN)\n"
            "ctypes.CDLL(None).prctl(15, b'zv_watchd', 0, 0, 0)\n"
            "time.sleep(120)\n"), stdin=subprocess.DEVNULL)
        self.addCleanup(stubborn.kill)
        pid = self.sb.wait_pid("zv_watchd")
        rc, out, took = self.init("stop", timeout=40)
        self.assertEqual(rc, 1)
        self.assertIn("did not stop within 10 seconds", out)
        self.assertGreaterEqual(took, 9)
        self.assertLess(took, 30)
        self.assertEqual(self.daemons(), [pid], "not killed")
        os.kill(pid, signal.SIGKILL)

    def test_usage(self):
        rc, out, _ = self.init("reload")
        self.assertEqual(rc, 2)
        self.assertIn("usage:", out)


if __name__ == "__main__":
    unittest.main()
