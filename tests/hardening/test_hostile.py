"""Hostile inputs: each gives its specified result or a clean fallback, and
never a crash or a hang. Every case ends with the orderly stop, so a daemon
that died or stopped feeding on the way fails it.

The routing table cases put a directory of the harness's making over the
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

HERE = os.path.dirname(os.path.abspath(__file__))
TICK = 0.004
PULSE = "We have no VPN route, get new server via pulse"
RELOAD = "zarvik config changed, reloading"
CRITICAL_LOAD = "Critical system load level, triggering reset!"
VPN_ONLY = "config network 'network'\n\toption vpn_routing '1'\n"
MIB = 1 << 20


def route_line(iface):
    return (iface + b"\t0000000A\t00000000\t0001\t0\t0\t0\t00FFFFFF\t0\t0\t0").ljust(127) + b"\n"


ROUTE_HEADER = b"Iface\tDestination\tGateway \tFlags\tRefCnt\tUse\tMetric\tMask\t\tMTU\tWindow\tIRTT"
ROUTE_HEADER = ROUTE_HEADER.ljust(127) + b"\n"


class HostileInputTest(unittest.TestCase):
    def sandbox(self, **kwargs):
        sb = HardSandbox(daemon=soak_daemon_path(), tick=TICK, **kwargs)
        self.addCleanup(sb.close)
        return sb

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
        self.assertEqual(sb.rec.feeds()[-1].byte, b"V")

    def test_load_average_file(self):
        cases = [
            # bytes of /proc/loadavg, whether the load counts as critical
            (b"0.10 20.00 20.00 1/50 100\n", True),      # the well-formed control
            (b"", False),
            (b"\x00\xff 20.00 20.00\n", False),           # text ends at the first NUL
            (b"\xff\xfe\x01 20.00 x\n", True),            # junk first field, a number second
            (b"\x89PNG\r\n\x1a\n" + bytes(range(256)) * 64, False),
            (b"0.10 20.00 20.00 1/50 100\n" + b"9" * 4 * MIB, True),   # only the head is read
            (b"0.10 0.20 0.30 1/50 100\n" + b"99.99 " * MIB, False),
            (b"0.10 " + b"9" * 200 + b"\n", True),        # a second field past the read
            (b"20.00\n", False),                          # no second field
            (b"20.00", False),
            (b"20.00 ", False),
            (b"1 -20.0 x\n", False),                      # no sign,
            (b"1 inf 20\n", False),                       # no words,
            (b"1 1e9 20\n", False),                       # no exponent
            (b"1 15 1\n", True),                          # exactly the limit
        ]
        for content, critical in cases:
            with self.subTest(load=content[:24]):
                sb = self.sandbox()
                sb.set_load_bytes(content)
                sb.start()
                self.run_cycles(sb, 5)
                self.assertEqual(CRITICAL_LOAD in sb.rec.texts(), critical)
                self.stop_cleanly(sb)

    def test_routing_table(self):
        tunnel = route_line(b"tun.zv")
        cases = [
            # the table's bytes (None: a directory, unreadable: mode 000), tunnel seen
            (b"", False),
            (ROUTE_HEADER, False),
            (ROUTE_HEADER + route_line(b"eth0") + tunnel, True),
            (b"x" * 509 + b"tun.zv\n", False),       # split across two 512-byte pieces
            (b"x" * 512 + b"tun.zv\n", True),        # whole in the second piece
            (b"\0tun.zv\n", False),                  # a piece's text ends at a NUL
            (b"\0" * 512 + b"tun.zv\n", True),
            (ROUTE_HEADER + route_line(b"eth0") * (10 * MIB // 128), False),
            (ROUTE_HEADER + route_line(b"eth0") * (10 * MIB // 128) + tunnel, True),
            (None, False),
            ("unreadable", False),
        ]
        for content, seen in cases:
            with self.subTest(route=content if content is None or len(content) < 24
                              else f"{content[:16]!r}... {len(content)} bytes"):
                sb = self.sandbox(config=VPN_ONLY)
                fake = sb.host_path("/zvout/fakeproc")
                os.makedirs(os.path.join(fake, "net"))
                route = os.path.join(fake, "net", "route")
                if content is None:
                    os.mkdir(route)
                else:
                    with open(route, "wb") as f:
                        f.write(b"tun.zv" if content == "unreadable" else content)
                    os.chmod(route, 0 if content == "unreadable" else 0o444)
                sb.start(setup=lambda sb: sb.bind_over("/zvout/fakeproc", "/proc"))
                self.run_cycles(sb, 13)
                texts = sb.rec.texts()
                self.assertEqual(PULSE not in texts, seen)
                crit = [e.text for e in sb.rec.logs() if e.pri == CRIT and "route" in e.text]
                if content == "unreadable":
                    self.assertIn("unable to open /proc/net/route: Permission denied", crit)
                else:
                    self.assertEqual(crit, [])
                self.stop_cleanly(sb, real_proc=False)

    def test_board_name_file(self):
        cases = [
            # file bytes, the name logged
            (b"", b""),
            (b"\x01\x02\xff\xfe\x00abc\n", b"\x01\x02\xff\xfe"),
            (b"\n\n\n", b"\n\n"),
            (b"a" * (10 * MIB), b"a" * 255),
            (b"board-without-newline", b"board-without-newlin"),
        ]
        for content, shown in cases:
            with self.subTest(board=content[:24]):
                sb = self.sandbox(board=content)
                sb.start()
                sb.rec.wait_feeds(10)
                messages = [e.raw.split(b" zv_watchd: ", 1)[-1] for e in sb.rec.logs()]
                self.assertIn(b"got board: [" + shown + b"]", messages)
                self.assertIn(OPENED, sb.rec.texts())
                self.stop_cleanly(sb)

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
        warnings = [e.text for e in sb.rec.logs() if e.pri is not None and e.pri & 7 == 4]
        self.assertEqual(sorted(warnings), ["The cron process died, restarting",
                                            "The ntpclient process died, restarting"])
        self.stop_cleanly(sb)

    def test_proc_not_mounted(self):
        sb = self.sandbox(config=VPN_ONLY)
        sb.start(proc=False)
        self.run_cycles(sb, 4)
        crit = {e.text for e in sb.rec.logs() if e.pri == CRIT}
        self.assertEqual(crit, {"Unable to open /proc: No such file or directory",
                                "unable to open /proc/net/route: No such file or directory"})
        self.assertIn("The cron process died, restarting", sb.rec.texts())
        self.assertNotIn(CRITICAL_LOAD, sb.rec.texts())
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
        sb = self.sandbox(services=["crond", "dropbear", "ntpclient"])
        sb.start()
        sb.rec.wait_log(OPENED)
        fds = fd_count(sb.daemon_pid)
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
        self.assertEqual(fd_count(sb.daemon_pid), fds)
        print(f"hostile: {len(inputs)} configuration inputs loaded one after the other",
              flush=True)
        self.stop_cleanly(sb)


if __name__ == "__main__":
    unittest.main()
