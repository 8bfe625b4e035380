"""Hostile inputs: each gives its specified result or a clean fallback, and
never a crash or a hang. Every case ends with the orderly stop, so a daemon
that died or stopped feeding on the way fails it.

The routing table rows put a directory of the harness's making over the
whole of /proc (the kernel's /proc/net cannot be bound over): the daemon then
sees no processes at all, which only adds restarts.

ZV_CONFIG_CORPUS: more directories of configuration fuzzer inputs (colon
separated) for the configuration case, besides the committed seeds.
"""

import glob
import os
import signal
import subprocess
import time
import unittest

from hardening import (CRIT, DEFAULT_DEADLINE, OPENED, STOPPING, HardSandbox, fd_count,
                       is_fixture, read_text, sanitized, soak_daemon_path, wait_for)
from texts import CRON, LOAD, NTP, PULSE, RELOAD
from zvsandbox import BASE_SERVICES

HERE = os.path.dirname(os.path.abspath(__file__))
TICK = 0.004
VPN_ONLY = "config network 'network'\n\toption vpn_routing '1'\n"
MIB = 1 << 20


def route_line(iface):
    return (iface + b"\t0000000A\t00000000\t0001\t0\t0\t0\t00FFFFFF\t0\t0\t0").ljust(127) + b"\n"


ROUTE_HEADER = b"Iface\tDestination\tGateway \tFlags\tRefCnt\tUse\tMetric\tMask\t\tMTU\tWindow\tIRTT"
ROUTE_HEADER = ROUTE_HEADER.ljust(127) + b"\n"


class HostileInputTest(unittest.TestCase):
    def sandbox(self, **kwargs):
        return HardSandbox.for_test(self, daemon=soak_daemon_path(), tick=TICK, **kwargs)

    def run_cycles(self, sb, cycles):
        sb.rec.wait_feeds(6 * cycles + 1, timeout=DEFAULT_DEADLINE + cycles)

    def stop_cleanly(self, sb, real_proc=True):
        self.assertTrue(sb.running(), "the daemon ended by itself")
        sb.signal(signal.SIGTERM)
        status = sb.exit_status()
        if not real_proc and sanitized(sb.daemon) and status == "exited 1":
            # LeakSanitizer needs the real /proc and ends the process with
            # status 1 without it; any error the sanitizers found still shows.
            self.assertIn("LeakSanitizer has encountered a fatal error",
                          read_text(os.path.join(sb.dir, "bwrap.out")))
        else:
            self.assertEqual(status, "exited 0")
        self.assertEqual(sb.sanitizer_reports(), [])
        sb.rec.wait_log(STOPPING)
        sb.rec.wait_closed()    # every byte before the close is in
        self.assertEqual(sb.rec.feeds()[-1].byte, b"V")

    def test_files_only_the_kernel_or_the_file_system_can_make(self):
        """What the daemon reads besides its settings, made huge, unreadable,
        a directory or a FIFO. (What their text may hold is proven by the unit
        tables of the readers.)"""
        a_mib = b"a" * (10 * MIB)
        huge_route = ROUTE_HEADER + route_line(b"eth0") * (10 * MIB // 128)
        cases = [
            # file, what is there, (got-board name | load critical | tunnel seen), crit line
            ("board_name", None, None, None),                # missing: no name, watchdog used
            ("board_name", a_mib, "a" * 255, None),          # only the head is read
            ("board_name", "unreadable", None, None),
            ("board_name", "directory", None, None),         # not a regular file: as missing
            ("board_name", "fifo", None, None),              # nobody writes: must not hang
            ("loadavg", b"0.10 20.00 20.00 1/50 100\n" + b"9" * 4 * MIB, True, None),
            ("loadavg", b"0.10 0.20 0.30 1/50 100\n" + b"99.99 " * MIB, False, None),
            ("loadavg", "unreadable", False, None),
            ("route", huge_route, False, None),
            ("route", huge_route + route_line(b"tun.zv"), True, None),
            ("route", "unreadable", False, "unable to open /proc/net/route: Permission denied"),
        ]
        for what, content, expected, crit in cases:
            shown = content if content is None or len(content) < 24 else f"{len(content)} bytes"
            with self.subTest(file=what, content=shown):
                config = VPN_ONLY if what == "route" else None
                sb = self.sandbox(config=config, board=None if what == "board_name"
                                  else "generic-board\n")
                if what == "board_name":
                    where = sb.host_path("/tmp/sysinfo/board_name")
                elif what == "loadavg":
                    where = sb.host_path("/zvout/loadavg")
                else:
                    os.makedirs(sb.host_path("/zvout/fakeproc/net"))
                    where = sb.host_path("/zvout/fakeproc/net/route")
                if content == "directory":
                    os.mkdir(where)
                elif content == "fifo":
                    os.mkfifo(where, 0o666)
                elif content is not None:
                    with open(where, "wb") as f:
                        f.write(b"x" if content == "unreadable" else content)
                    os.chmod(where, 0 if content == "unreadable" else 0o444)
                setup = None
                if what == "route":
                    setup = lambda sb: sb.bind_over("/zvout/fakeproc", "/proc")  # noqa: E731
                sb.start(setup=setup)
                if what == "board_name":
                    sb.rec.wait_log(OPENED)
                    self.assertEqual(sb.query(), 0)
                    got = [e.text for e in sb.rec.logs() if e.text.startswith("got board")]
                    self.assertEqual(got, [] if expected is None else [f"got board: [{expected}]"])
                    sb.rec.wait_feeds(10)
                elif what == "loadavg":
                    self.run_cycles(sb, 5)
                    self.assertEqual(LOAD in sb.rec.texts(), expected)
                else:
                    self.run_cycles(sb, 13)
                    self.assertEqual(PULSE not in sb.rec.texts(), expected)
                crits = [e.text for e in sb.rec.logs() if e.pri == CRIT]
                self.assertEqual({t for t in crits if "route" in t or "load" in t},
                                 {crit} if crit else set())
                self.stop_cleanly(sb, real_proc=what != "route")

    def test_process_names_that_resemble_the_watched_ones(self):
        # Only dropbear runs under its own name; the rest only look like crond
        # and ntpclient (the kernel keeps 15 bytes of a name).
        names = ["crond ", " crond", "crond\t", "crond\n", "crond\nName:\tcrond", "xcrond",
                 "crond_helper_process", "cron", "ntpclient-daemon", "ntpclient\t",
                 "ntpclient ", "Name:\tntpclient"]
        sb = self.sandbox(services=["dropbear"])

        def start_lookalikes(sb):
            for name in names:
                sb.helpers.append(subprocess.Popen(sb.nsenter("/zv/fixture_proc", "sleep", name),
                                                   stdin=subprocess.DEVNULL,
                                                   stdout=subprocess.DEVNULL))
            wait_for(lambda: len([p for p in sb.ns_processes()
                                  if is_fixture(p[0]) and p[2] != "fixture_proc"]) == len(names) + 1,
                     DEFAULT_DEADLINE, "the look-alikes named")
        sb.start(setup=start_lookalikes)
        self.run_cycles(sb, 4)
        # Restarted (from the third cycle, every third), and nothing else: the
        # daemon goes on while the harness reads, so how many restarts it
        # has logged by then is not fixed.
        warnings = {e.text for e in sb.rec.logs() if e.pri is not None and e.pri & 7 == 4}
        self.assertEqual(warnings, {CRON, NTP})
        self.stop_cleanly(sb)

    def test_proc_not_mounted(self):
        sb = self.sandbox(config=VPN_ONLY)
        sb.start(proc=False)
        self.run_cycles(sb, 4)
        crit = {e.text for e in sb.rec.logs() if e.pri == CRIT}
        self.assertEqual(crit, {"Unable to open /proc: No such file or directory",
                                "unable to open /proc/net/route: No such file or directory"})
        self.assertIn(CRON, sb.rec.texts())
        self.assertNotIn(LOAD, sb.rec.texts())
        self.stop_cleanly(sb, real_proc=False)

    def test_configuration_and_state_from_the_fuzz_corpus(self):
        dirs = [os.path.join(HERE, "..", "fuzz", "corpus", "config")]
        dirs += [d for d in os.environ.get("ZV_CONFIG_CORPUS", "").split(":") if d]
        inputs = sorted(f for d in dirs for f in glob.glob(os.path.join(d, "*"))
                        if os.path.isfile(f))
        self.assertTrue(inputs, "no corpus")
        # One reload per check cycle: the tree's corpus is sampled evenly to
        # keep the run short; ZV_CONFIG_CORPUS_ALL=1 takes every input.
        if not os.environ.get("ZV_CONFIG_CORPUS_ALL"):
            inputs = inputs[::max(1, len(inputs) // 40)]
        sb = self.sandbox(services=BASE_SERVICES)
        sb.start()
        sb.rec.wait_log(OPENED)
        def fds_now():      # a cycle holds a file open for a moment: count in a pause
            return sb.sample_in_pause(lambda: fd_count(sb.daemon_pid))
        fds = fds_now()
        mtime = int(time.time()) - 10 * len(inputs)
        separator = b"\n====\n"
        for i, path in enumerate(inputs, 1):
            with open(path, "rb") as f:
                parts = f.read().split(separator, 2)
            # The fuzzer's input: the package file, then the state and the
            # save deltas; a part not there is a missing file.
            for where, part in (("/var/state/zarvik", parts[1] if len(parts) > 1 else None),
                                ("/tmp/.uci/zarvik", parts[2] if len(parts) > 2 else None)):
                if part is None:
                    if os.path.exists(sb.host_path(where)):
                        sb.remove_file(where)
                else:
                    sb.write_file(where, part)
            mtime += 1
            sb.write_config(parts[0], mtime=mtime)
            try:
                sb.rec.wait_log(RELOAD, count=i, timeout=DEFAULT_DEADLINE)
            except AssertionError:
                self.fail(f"no reload of {path}; the daemon {'runs' if sb.running() else 'ended'}")
        sb.rec.wait_feeds(len(sb.rec.feeds()) + 13)
        self.assertEqual(fds_now(), fds)
        print(f"hostile: {len(inputs)} configuration inputs loaded one after the other",
              flush=True)
        self.stop_cleanly(sb)


if __name__ == "__main__":
    unittest.main()
