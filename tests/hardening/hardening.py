"""What the hardening runs add to the system-test sandbox (tests/system/zvsandbox.py).

HardSandbox is a Sandbox whose /proc/loadavg is a plain file (the daemon never
waits for the harness; any bytes can be put there), and that can also
  - fill the watchdog FIFO (reader held) so that the next feed blocks,
  - bind files over other paths of the daemon's view (a whole fake /proc),
  - send a termination signal from inside the sandbox and learn, from a pid
    taken right after it, which of the daemon's children came later,
  - report the daemon's open descriptors, resident memory and zombie children.

The daemon builds: ZV_DAEMON_SOAK (4 ms tick), ZV_DAEMON_FAST (100 ms),
ZV_DAEMON (5 s), each else from its *_DEFAULT set by ctest; the helper program
from ZV_HARDENING_HELPER.
"""

import fcntl
import os
import platform
import select
import shutil
import subprocess
import sys
import time
from collections import Counter

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "system"))

import zvsandbox  # noqa: E402
from zvsandbox import (  # noqa: E402,F401
    ACTION_SCRIPTS, CRIT, DEFAULT_DEADLINE, EMERG, INFO, SERVICE_OF_SCRIPT, TERMINATION_SIGNALS,
    WARNING, Sandbox, current_syscall, daemon_path, is_fixture, proc_status, read_text)
from texts import CHILD_RETURNED, EXEC_FAILED, OPENED, STOPPING  # noqa: E402,F401

# A configuration that watches everything: with no service running, eight
# children every third cycle, the VPN tool every 12th and a reboot every 30th.
WATCH_ALL_CONFIG = """config network 'network'
\toption mode 'router'
\toption vpn_routing '1'
\toption vpn_service 'openvpn'
\toption chilli '1'

config tc 'tc'
\toption enable '1'
"""

_SYSCALLS = {"x86_64": {"write": 1, "sendto": 44}, "aarch64": {"write": 64, "sendto": 206}}
F_SETPIPE_SZ = getattr(fcntl, "F_SETPIPE_SZ", 1031)


def soak_daemon_path():
    return zvsandbox._binary("ZV_DAEMON_SOAK", "zv_watchd with the 4 ms tick")


def helper_path():
    return zvsandbox._binary("ZV_HARDENING_HELPER", "the hardening_helper program")


def sanitized(path):
    """True when the program at path is built with AddressSanitizer."""
    with open(path, "rb") as f:
        return b"__asan_init" in f.read()


def env_int(name, default):
    value = os.environ.get(name)
    return int(value) if value else default


# ----- processes seen from the host


def ns_pid(host_pid):
    status = proc_status(host_pid)
    return int(status["NSpid"].split()[-1])


def fd_count(pid):
    return len(os.listdir(f"/proc/{pid}/fd"))


def rss_kib(pid):
    return int(proc_status(pid)["VmRSS"].split()[0])


def syscall_number(name):
    return _SYSCALLS[platform.machine()][name]


def wait_for(predicate, timeout, what, interval=0.005):
    end = time.monotonic() + timeout
    while True:
        result = predicate()
        if result:
            return result
        if time.monotonic() > end:
            raise AssertionError(f"timed out after {timeout} s waiting for {what}")
        time.sleep(interval)


class HardSandbox(Sandbox):
    """A Sandbox with the extras listed at the top of this module."""

    def __init__(self, daemon=None, tick=None, **kwargs):
        super().__init__(daemon=daemon, **kwargs)
        if tick is not None:
            self.tick = tick
        self._stopper = None
        shutil.copy(helper_path(), os.path.join(self.out, "hardening_helper"))

    # ----- start

    def start(self, *args, setup=None, proc=True, **kwargs):
        """As Sandbox.start; /proc/loadavg is a plain file (set_load,
        set_load_bytes), so the daemon never waits for the harness and may be
        shown any bytes there."""
        def prepare(sb):
            if proc:
                self.bind_over("/zvout/loadavg", "/proc/loadavg")
            if setup:
                setup(sb)
        return super().start(*args, setup=prepare, proc=proc, **kwargs)

    def sanitizer_reports(self):
        """What a sanitized daemon (or anything else in the sandbox) wrote to
        standard error about errors it found."""
        text = read_text(os.path.join(self.dir, "bwrap.out")) or ""
        return [line for line in text.splitlines()
                if "ERROR: AddressSanitizer" in line or "runtime error:" in line
                or "ERROR: LeakSanitizer: detected" in line]

    def close(self):
        if self._stopper is not None:
            try:
                self._stopper.stdin.close()
            except OSError:
                pass
            self.helpers.append(self._stopper)
            self._stopper = None
        super().close()

    # ----- inputs

    def set_load(self, line):
        super().set_load(line)
        self.set_load_bytes(line.encode())

    def set_load_bytes(self, data):
        """Any bytes as /proc/loadavg, rewritten in place (the bind mount
        keeps the inode)."""
        fd = os.open(self.host_path("/zvout/loadavg"), os.O_RDWR | os.O_CREAT, 0o444)
        try:
            os.ftruncate(fd, 0)
            if data:
                os.pwrite(fd, data, 0)
        finally:
            os.close(fd)

    def bind_over(self, source, path):
        """Binds source over path, both as the sandbox sees them (path may be
        a file of /proc/<pid>/net), in the sandbox's mount namespace."""
        result = subprocess.run(["nsenter", "-t", str(self.pid1), "-m", "--", "mount", "--bind",
                                 source, path], stdin=subprocess.DEVNULL,
                                capture_output=True, timeout=DEFAULT_DEADLINE)
        if result.returncode != 0:
            raise AssertionError(f"mount --bind {source} {path}: {result.stderr.decode()}")

    # ----- the device's reader, held (Sandbox.hold_feeds)

    def fill_watchdog_fifo(self, byte=b"F"):
        """With the watchdog reader held: shrinks the FIFO to one page and
        fills it, so that the daemon's next feed blocks. The filler bytes are
        recorded like feeds once the reader goes on. Returns their number."""
        assert not self.feeds_flowing.is_set(), "hold the watchdog reader first"
        fd = os.open(os.path.join(self.dir, "watchdog"), os.O_WRONLY | os.O_NONBLOCK)
        total = 0
        try:
            fcntl.fcntl(fd, F_SETPIPE_SZ, 4096)
            # Writes up to a page are all-or-nothing: end with single bytes.
            for size in (4096, 1):
                while True:
                    try:
                        total += os.write(fd, byte * size)
                    except BlockingIOError:
                        break
            return total
        finally:
            os.close(fd)

    def blocked_in(self, call, timeout=DEFAULT_DEADLINE):
        """Waits until the daemon sleeps in the system call named call."""
        number = syscall_number(call)
        wait_for(lambda: current_syscall(self.daemon_pid) == number, timeout,
                 f"the daemon blocked in {call}")

    # ----- the sandbox's processes

    def zombies(self):
        return [p for p in self.ns_processes() if p[3] == "Z"]

    def daemon_zombies(self):
        return [p for p in self.zombies() if p[4] == self.daemon_pid]

    # ----- signals from inside

    def stop_from_inside(self, sig):
        """Sends sig to the daemon from within the sandbox; returns the marker
        pid: every child forked after the signal was sent has a larger pid
        (no wrap-around within a short run)."""
        if self._stopper is None:
            self._stopper = subprocess.Popen(
                self.nsenter("/zvout/hardening_helper", "stopper", str(ns_pid(self.daemon_pid))),
                stdin=subprocess.PIPE, stdout=subprocess.PIPE)
        self._stopper.stdin.write(f"{int(sig)}\n".encode())
        self._stopper.stdin.flush()
        ready, _, _ = select.select([self._stopper.stdout], [], [], DEFAULT_DEADLINE)
        if not ready:
            raise AssertionError("the stopper did not answer")
        line = self._stopper.stdout.readline().decode().strip()
        if not line.isdigit():
            raise AssertionError(f"the stopper failed: {line!r}")
        return int(line)

    def start_stopper(self):
        """Starts the in-sandbox signal sender ahead of time (nsenter takes a
        few milliseconds), so that stop_from_inside acts at once."""
        self._stopper = subprocess.Popen(
            self.nsenter("/zvout/hardening_helper", "stopper", str(ns_pid(self.daemon_pid))),
            stdin=subprocess.PIPE, stdout=subprocess.PIPE)

    # ----- what the daemon logged

    def returned_pids(self):
        """Counter of the pids logged as "Child returned (pid N)"."""
        out = Counter()
        for e in self.rec.logs():
            m = CHILD_RETURNED.match(e.text or "")
            if m:
                out[int(m.group(1))] += 1
        return out

    def exec_failures(self):
        return sum(1 for e in self.rec.logs() if EXEC_FAILED.match(e.text or ""))


def check_reaping(test, sb):
    """Every child the daemon started is logged once as returned: the pids of
    the action scripts, plus one line per failed exec. pids may come back after
    a wrap-around, so multisets are compared."""
    started = Counter(pid for _, _, pid in sb.actions())
    # The last children may still be on their way out, their lines in flight.
    deadline = time.monotonic() + 30
    while True:
        returned = sb.returned_pids()
        missing = started - returned
        if not missing or time.monotonic() > deadline:
            break
        time.sleep(0.1)
    test.assertEqual(missing, Counter(), "children never logged as returned")
    extra = returned - started
    test.assertEqual(sum(extra.values()), sb.exec_failures(),
                     "returned lines besides those of the scripts: one per failed exec")
    return sum(returned.values())
