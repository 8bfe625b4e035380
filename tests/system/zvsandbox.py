"""A simulated router in a bubblewrap sandbox, for running the real zv_watchd.

The sandbox has its own PID, mount and network namespaces and no capabilities.
Its /proc lists only the sandbox's processes; everything the daemon may touch is
a fixture of this harness:

  /dev/log           a datagram socket read by the harness: every syslog line,
                     with its priority and identity, and its arrival time (a
                     link into a directory of the harness, so that the logger
                     can be replaced by a new socket, as when syslogd restarts;
                     the reader can also stop reading, as a wedged logger).
                     A small native reader (fixture_proc logpump) empties the
                     socket into a file as lines come, so that a harness slowed
                     by a loaded machine loses none of them
  /dev/watchdog      a FIFO read by the harness: every open of it (inotify),
                     every byte with its arrival time, and the moment the last
                     writer closed it
  /proc/loadavg      a FIFO bound over the real one and served by the harness:
                     the daemon opens it once per check cycle, first thing, so
                     each open marks a cycle exactly; the harness answers with
                     the line of set_load(), and can hold the daemon there while
                     a scenario changes things (before_cycle)
  /tmp/sysinfo/board_name, /etc/config, /var/state     from this harness
  /etc/init.d/*, /etc/tc/restart, /etc/hotplug.d/iface/20-ntpclient,
  /sbin/zv_pulse, /sbin/reboot
                     scripts that record "argv0 args pid=N" in /zvout/actions.log
  /usr               the host's, read-only (shells, strace, libraries)

Only /usr comes from the host: the host's /sbin, /etc/init.d, /dev/watchdog and
processes are out of reach, and a reboot(2) would need a capability the sandbox
does not have. The daemon runs as the sandbox's command under a small runner
that records its exit status and then stays, so the sandbox (and whatever the
daemon started) outlives the daemon until close().

Fake services, zombies, the tunnel interface (in the sandbox's own network
namespace) and queries are put into the sandbox with nsenter. Every wait has a
deadline. The harness relies on the daemon opening /proc/loadavg as a plain
file (a blocking open) at the start of each check cycle.

The daemon binaries come from ZV_DAEMON (production, 5 s tick) and
ZV_DAEMON_FAST (100 ms tick), else from ZV_DAEMON_DEFAULT / ZV_DAEMON_FAST_DEFAULT
(set by ctest to this build's); the fixture program from ZV_FIXTURE.
ZV_KEEP_SANDBOX=1 keeps each sandbox's directory for a post-mortem.
"""

import contextlib
import ctypes
import errno
import json
import os
import platform
import re
import select
import shutil
import signal
import socket
import struct
import subprocess
import tempfile
import threading
import time

from texts import CHILD_RETURNED

# Syslog priorities: facility * 8 + level.
LOG_USER, LOG_DAEMON = 1 << 3, 3 << 3
LOG_EMERG, LOG_CRIT, LOG_ERR, LOG_WARNING, LOG_INFO = 0, 2, 3, 4, 6
INFO = LOG_DAEMON | LOG_INFO            # <30>
WARNING = LOG_DAEMON | LOG_WARNING      # <28>
ERR = LOG_DAEMON | LOG_ERR              # <27>
CRIT = LOG_DAEMON | LOG_CRIT            # <26>
EMERG = LOG_DAEMON | LOG_EMERG          # <24>

CHECK_EVERY_TICKS = 6
TERMINATION_SIGNALS = (signal.SIGHUP, signal.SIGINT, signal.SIGPIPE,
                       signal.SIGTERM, signal.SIGUSR1, signal.SIGUSR2)

ACTION_SCRIPTS = (
    "/etc/init.d/cron", "/etc/init.d/dropbear", "/etc/init.d/zarvik",
    "/etc/init.d/openvpn", "/etc/init.d/chilli", "/etc/init.d/dnsmasq",
    "/etc/tc/restart", "/etc/hotplug.d/iface/20-ntpclient",
    "/sbin/zv_pulse", "/sbin/reboot",
)
# The service each restart script brings back, for scripts made with revive=True.
SERVICE_OF_SCRIPT = {
    "/etc/init.d/cron": "crond", "/etc/init.d/dropbear": "dropbear",
    "/etc/init.d/openvpn": "openvpn", "/etc/init.d/chilli": "chilli",
    "/etc/init.d/dnsmasq": "dnsmasq", "/etc/tc/restart": "tm_tcp",
    "/etc/hotplug.d/iface/20-ntpclient": "ntpclient",
}
BASE_SERVICES = ("crond", "dropbear", "ntpclient")
# Kernel names of what the action scripts run as (the hotplug script runs
# under /bin/sh), and of a child between fork and exec.
ACTION_COMMS = frozenset([os.path.basename(p)[:15] for p in ACTION_SCRIPTS] +
                         ["sh", "setsid", "zv_watchd"])

DEFAULT_DEADLINE = 20.0
LOG_QUEUE = 1024

# Set (e.g. to "qemu-user") when the daemon is a foreign binary run by an
# emulator: its ioctls then never reach the kernel, so strace cannot see them.
EMULATED = os.environ.get("ZV_DAEMON_EMULATED", "")

# strace options (with strace="ioctl") that make the sandbox's watchdog, a
# FIFO that refuses every request, a driver that takes them: its ioctls succeed.
WATCHDOG_TAKES_REQUESTS = ("-P", "/dev/watchdog", "-e", "inject=ioctl:retval=0")

_SYSLOG_LINE = re.compile(
    rb"^<(\d+)>([A-Z][a-z]{2} [ \d]\d \d\d:\d\d:\d\d) ([^:\[ ]*)(?:\[(\d+)\])?: (.*)$", re.S)


def _binary(var, hint):
    path = os.environ.get(var) or os.environ.get(var + "_DEFAULT")
    if not path:
        raise RuntimeError(f"{var} is not set: the path of {hint} (ctest sets it)")
    if not os.access(path, os.X_OK):
        raise RuntimeError(f"{var}={path} is not an executable file")
    return os.path.abspath(path)


def daemon_path(fast=True):
    return _binary("ZV_DAEMON_FAST" if fast else "ZV_DAEMON",
                   "zv_watchd with the 100 ms tick" if fast else "the production zv_watchd")


def fixture_path():
    return _binary("ZV_FIXTURE", "the fixture_proc program")


class Event:
    __slots__ = ("time", "kind", "pri", "ident", "text", "byte", "raw", "seq", "cycle")

    def __init__(self, time_, kind, pri=None, ident=None, text=None, byte=None, raw=None,
                 cycle=None):
        self.time, self.kind, self.pri, self.ident = time_, kind, pri, ident
        self.text, self.byte, self.raw, self.cycle = text, byte, raw, cycle
        self.seq = None

    def __repr__(self):
        if self.kind == "log":
            return f"<{self.pri}>{self.ident}: {self.text}"
        if self.kind == "feed":
            return f"feed {self.byte!r}"
        if self.kind == "cycle":
            return f"-- check cycle {self.cycle}"
        return self.kind


class Recorder:
    """One ordered stream of what left the sandbox: log lines ("log"), opens of
    the watchdog device ("wd_open"), watchdog bytes ("feed"), the watchdog's
    last close ("wd_close"), and the start of each check cycle ("cycle", when
    the daemon opens /proc/loadavg).

    Everything the daemon sent before it opened /proc/loadavg is taken in before
    that cycle's mark is recorded, and the daemon waits for the harness there, so
    the cycle of every line is exact, whatever the load of the machine."""

    def __init__(self):
        self._events = []
        self._cond = threading.Condition()
        self.listeners = []     # called with each event as it arrives (for a live view)

    def add(self, event):
        with self._cond:
            event.seq = len(self._events)
            self._events.append(event)
            self._cond.notify_all()
        for listener in self.listeners:
            listener(event)

    def events(self, kind=None):
        with self._cond:
            return [e for e in self._events if kind is None or e.kind == kind]

    def logs(self, ident="zv_watchd"):
        return [e for e in self.events("log") if ident is None or e.ident == ident]

    def texts(self):
        return [e.text for e in self.logs()]

    def feeds(self, before=None):
        return [e for e in self.events("feed") if before is None or e.time < before]

    def wait_until(self, predicate, timeout, what):
        """Waits until predicate(events) is true; AssertionError after the deadline."""
        end = time.monotonic() + timeout
        with self._cond:
            while True:
                result = predicate(self._events)
                if result:
                    return result
                left = end - time.monotonic()
                if left <= 0:
                    tail = "\n  ".join(repr(e) for e in self._events if e.kind != "feed")
                    raise AssertionError(
                        f"timed out after {timeout:.1f} s waiting for {what}; "
                        f"{sum(e.kind == 'feed' for e in self._events)} feeds; "
                        f"log and cycles:\n  {tail}")
                self._cond.wait(min(left, 0.2))

    def wait_log(self, text, timeout=DEFAULT_DEADLINE, count=1):
        """The count-th daemon log line equal to text (or matching a compiled regex)."""
        def match(e):
            if e.kind != "log" or e.ident != "zv_watchd":
                return False
            return text.search(e.text) if hasattr(text, "search") else e.text == text

        def found(events):
            hits = [e for e in events if match(e)]
            return hits[count - 1] if len(hits) >= count else None
        return self.wait_until(found, timeout, f"log line {text!r} x{count}")

    def wait_feeds(self, n, timeout=DEFAULT_DEADLINE):
        def found(events):
            feeds = [e for e in events if e.kind == "feed"]
            return feeds[n - 1] if len(feeds) >= n else None
        return self.wait_until(found, timeout, f"{n} watchdog feeds")

    def wait_closed(self, timeout=DEFAULT_DEADLINE):
        """The moment the last writer closed the watchdog device."""
        return self.wait_until(lambda ev: [e for e in ev if e.kind == "wd_close"], timeout,
                               "the watchdog device closed")[0]

    def cycles(self):
        return self.events("cycle")

    def cycle_of(self, event):
        """The check cycle in which (or after which) a line was written; 0 before the first."""
        return sum(1 for e in self.cycles() if e.seq < event.seq)

    def wait_cycle_done(self, k, timeout):
        """Waits until check cycle k is over: the feed that follows it (or, with
        no watchdog, the start of the next cycle) has come. Returns its mark."""
        def done(events):
            marks = [e for e in events if e.kind == "cycle"]
            if len(marks) > k:
                return marks[k - 1]
            if len(marks) == k and any(e.kind == "feed" for e in events[marks[-1].seq:]):
                return marks[-1]
            return None
        return self.wait_until(done, timeout, f"the end of check cycle {k}")


class Sandbox:
    """One simulated router. Use as a context manager or call close()."""

    def __init__(self, board="generic-board\n", watchdog=True, fast=True, daemon=None,
                 config=None, loadavg="0.00 0.00 0.00 1/50 100\n", services=()):
        self.fixture = fixture_path()
        self.daemon = daemon or daemon_path(fast)
        self.fast = fast
        self.tick = 0.1 if fast else 5.0
        self.dir = tempfile.mkdtemp(prefix="zv-sandbox-")
        self.root = os.path.join(self.dir, "root")
        self.out = os.path.join(self.root, "zvout")
        self.rec = Recorder()
        self.proc = None            # the bwrap process
        self.pid1 = None            # host pid of the sandbox's init
        self.daemon_pid = None      # host pid of the daemon
        self.services = {}          # name -> list of (nsenter Popen, host pid)
        self.helpers = []           # other nsenter Popens (zombie keepers, crowds)
        self._stop = threading.Event()
        self._threads = []
        self._log_sock = None
        self._log_pump = None       # fixture_proc logpump: the socket's only reader
        self._log_in = None         # the pump's file, read by the harness
        self._log_buf = b""
        self.log_path = os.path.join(self.dir, "log", "log.sock")
        # Cleared: the reader leaves that side unread (a logger that no longer
        # reads, a driver that takes no more bytes); what comes meanwhile waits
        # in the socket's queue or the FIFO.
        self.log_flowing = threading.Event()
        self.log_flowing.set()
        self._fillers = []      # senders of fill_log, kept while their lines wait
        self.feeds_flowing = threading.Event()
        self.feeds_flowing.set()
        self._fifo_fd = None
        self._fifo_closed = False
        self._wd_watch = None   # inotify descriptor watching the device's opens
        self._gates = {}
        self._want_services = services
        self.watchdog = watchdog

        for d in ("tmp/sysinfo", "etc/config", "etc/init.d", "etc/tc", "etc/hotplug.d/iface",
                  "var/state", "sbin", "zvout"):
            os.makedirs(os.path.join(self.root, d))
        os.mkdir(os.path.dirname(self.log_path))
        os.chmod(self.out, 0o777)
        os.chmod(os.path.join(self.root, "tmp"), 0o1777)
        if board is not None:
            self.write_file("/tmp/sysinfo/board_name", board)
        if config is not None:
            self.write_config(config)
        for path in ACTION_SCRIPTS:
            self.install_action(path)
        self.loadavg = os.path.join(self.dir, "loadavg")
        self.set_load(loadavg)
        os.mkfifo(self.loadavg, 0o666)
        os.chmod(self.loadavg, 0o666)

    @classmethod
    def for_test(cls, test, **kwargs):
        """A sandbox that test's clean-up closes, whatever happens."""
        sb = cls(**kwargs)
        test.addCleanup(sb.close)
        return sb

    # ----- files of the simulated router (paths as the daemon sees them)

    def host_path(self, path):
        return os.path.join(self.root, path.lstrip("/"))

    def write_file(self, path, data, mode=0o644, mtime=None):
        """Replaces the file at once (write and rename): the daemon never reads
        half of it."""
        host = self.host_path(path)
        os.makedirs(os.path.dirname(host), exist_ok=True)
        with open(host + ".new", "wb") as f:
            f.write(data.encode() if isinstance(data, str) else data)
        os.chmod(host + ".new", mode)
        if mtime is not None:
            os.utime(host + ".new", (mtime, mtime))
        os.replace(host + ".new", host)

    def write_config(self, text, mtime=None):
        self.write_file("/etc/config/zarvik", text, mtime=mtime)

    def write_state(self, text):
        self.write_file("/var/state/zarvik", text)

    def remove_file(self, path):
        os.unlink(self.host_path(path))

    def install_action(self, path, revive=None, body="", mode=0o755):
        """A script at path that records its call in /zvout/actions.log; with
        revive=NAME it then starts the fake service NAME again; body is extra
        shell run after that (it may exec something long-lived)."""
        lines = ["#!/bin/sh", 'echo "$0 $* pid=$$" >> /zvout/actions.log']
        if revive:
            lines.append(f"setsid /zv/fixture_proc sleep {revive} </dev/null >/dev/null 2>&1 &")
        if body:
            lines.append(body)
        self.write_file(path, "\n".join(lines) + "\n", mode=mode)

    def actions(self):
        """[(program, args, pid)] in the order the scripts wrote them."""
        try:
            with open(os.path.join(self.out, "actions.log")) as f:
                text = f.read()
        except FileNotFoundError:
            return []
        calls = []
        for line in text.splitlines():
            m = re.match(r"^(\S+)(.*) pid=(\d+)$", line)
            if m:
                calls.append((m.group(1), m.group(2).strip(), int(m.group(3))))
        return calls

    def set_load(self, line):
        """The text of /proc/loadavg from the next check cycle on. The daemon's
        /proc/loadavg is a FIFO: each cycle's open of it marks the cycle's
        start, and the harness then hands it this line."""
        self._load_line = line.encode()

    # ----- start and stop

    def start(self, args=(), strace=False, uid=None, nproc=None, no_inet=False, proc=True,
              wait_started=True, setup=None, strace_args=(), env=None, kill_after=None):
        """Starts the daemon as the sandbox's command. strace: the daemon runs
        under strace -e trace=ioctl, or the calls named (output: strace_log());
        strace_args: more options for it (a path filter, a fault to inject).
        env: more variables for the daemon's environment. uid/nproc: run it as
        that user with that RLIMIT_NPROC. no_inet: a seccomp filter makes
        socket(AF_INET, ...) fail with EAFNOSUPPORT. proc=False: no /proc.
        kill_after=(sig, seconds): the runner sends sig to the daemon that long
        after its fork, in the middle of its start-up (start_marker() then
        tells the children forked after it).
        The services given to the constructor, then setup(self), are put in
        place before the daemon starts."""
        fifo = os.path.join(self.dir, "watchdog")
        os.mkfifo(fifo, 0o666)
        os.chmod(fifo, 0o666)
        # Opened before the daemon can open its end, and kept open to the end:
        # a FIFO without a reader would block the daemon's open, and a reader
        # gone would send it SIGPIPE, one of its stop signals.
        self._fifo_fd = os.open(fifo, os.O_RDONLY | os.O_NONBLOCK)
        # Watched once the harness's own reader is in: every open from now on
        # is a writer's (the daemon's, or fill_watchdog_fifo's of a hardening run).
        self._wd_watch = _inotify_opens(fifo)
        self._log_sock = self._bind_log()
        self._start_log_pump()
        for target in (self._pump, self._serve_load) if proc else (self._pump,):
            t = threading.Thread(target=target, daemon=True)
            t.start()
            self._threads.append(t)

        if not os.path.exists(os.path.join(self.root, "etc/ld.so.cache")) and \
                os.path.exists("/etc/ld.so.cache"):
            shutil.copy("/etc/ld.so.cache", os.path.join(self.root, "etc/ld.so.cache"))

        cmd = ["bwrap", "--unshare-pid", "--unshare-net", "--unshare-ipc", "--unshare-uts",
               "--die-with-parent", "--cap-drop", "ALL", "--new-session"]
        if uid is not None:
            # For the runner's change of user only: the kernel clears every
            # capability when a process's user ids all become non-zero.
            cmd += ["--cap-add", "CAP_SETUID", "--cap-add", "CAP_SETGID"]
        cmd += ["--ro-bind", "/usr", "/usr"]
        for link in ("bin", "lib", "lib32", "lib64", "libx32"):
            if os.path.islink("/" + link):
                cmd += ["--symlink", os.readlink("/" + link), "/" + link]
        for d in ("etc", "tmp", "var", "sbin", "zvout"):
            cmd += ["--bind", os.path.join(self.root, d), "/" + d]
        if proc:
            cmd += ["--proc", "/proc", "--ro-bind", self.loadavg, "/proc/loadavg"]
        cmd += ["--dev", "/dev", "--bind", os.path.dirname(self.log_path), "/zvlog",
                "--symlink", "/zvlog/log.sock", "/dev/log"]
        if self.watchdog:
            cmd += ["--bind", fifo, "/dev/watchdog"]
        cmd += ["--perms", "0755", "--dir", "/zv",
                "--ro-bind", self.daemon, "/zv/zv_watchd",
                "--ro-bind", self.fixture, "/zv/fixture_proc",
                "--chdir", "/", "--setenv", "PATH", "/usr/sbin:/usr/bin:/sbin:/bin"]
        for name, value in (env or {}).items():
            cmd += ["--setenv", name, value]
        info_r, info_w = os.pipe()
        pass_fds = [info_w]
        cmd += ["--info-fd", str(info_w)]
        if no_inet:
            seccomp_r, seccomp_w = os.pipe()
            os.write(seccomp_w, _no_inet_filter())
            os.close(seccomp_w)
            pass_fds.append(seccomp_r)
            cmd += ["--seccomp", str(seccomp_r)]
        runner = ["/zv/fixture_proc", "run", "/zvout/status", "-w", "/zvout/go"]
        if uid is not None:
            runner += ["-u", str(uid)]
        if nproc is not None:
            runner += ["-n", str(nproc)]
        if kill_after is not None:
            sig, seconds = kill_after
            runner += ["-k", f"{int(sig)}:{int(seconds * 1e6)}"]
        runner.append("--")
        if strace:
            # LeakSanitizer cannot work under ptrace and would turn the exit
            # status into 1: a sanitized daemon under strace runs without it.
            asan = os.environ.get("ASAN_OPTIONS", "")
            cmd += ["--setenv", "ASAN_OPTIONS", (asan + ":" if asan else "") + "detect_leaks=0"]
            calls = strace if isinstance(strace, str) else "ioctl"
            runner += ["/usr/bin/strace", "-tt", "-e", f"trace={calls}", "-o", "/zvout/strace.log"]
            runner += list(strace_args)
        cmd += runner + ["/zv/zv_watchd"] + list(args)

        self.stdout = open(os.path.join(self.dir, "bwrap.out"), "wb")
        self.proc = subprocess.Popen(
            cmd, stdin=subprocess.DEVNULL, stdout=self.stdout, stderr=subprocess.STDOUT,
            pass_fds=pass_fds)
        os.close(info_w)
        if no_inet:
            os.close(seccomp_r)
        self.pid1 = _read_child_pid(info_r, self.proc, self.dir)
        # bwrap reports the pid before the mounts are in place; the runner
        # exists only once they are.
        self.wait_pid("fixture_proc")
        self.replace_log()
        self.start_services(self._want_services)
        if setup:
            setup(self)
        with open(os.path.join(self.out, "go"), "w"):
            pass
        if wait_started:
            self.daemon_pid = self.wait_pid("zv_watchd")
        return self

    def members(self):
        """Host pids of every process in the sandbox (nsenter's too, whose
        parents are outside)."""
        try:
            ns = os.stat(f"/proc/{self.pid1}/ns/pid").st_ino
        except FileNotFoundError:
            return []
        out = []
        for entry in os.listdir("/proc"):
            if entry.isdigit():
                try:
                    if os.stat(f"/proc/{entry}/ns/pid").st_ino == ns:
                        out.append(int(entry))
                except (FileNotFoundError, ProcessLookupError, PermissionError):
                    pass
        return out

    def ns_processes(self):
        """[(host pid, ns pid, kernel name, state, host ppid)] of every process
        in the sandbox's pid namespace."""
        out = []
        for pid in self.members():
            status = proc_status(pid)
            if status is None:
                continue
            out.append((pid, int(status["NSpid"].split()[-1]), status["Name"],
                        status["State"].split()[0], int(status["PPid"])))
        return out

    def sample_in_pause(self, sample, timeout=DEFAULT_DEADLINE):
        """sample() taken while the daemon sleeps in one and the same pause
        (it neither started nor ended a check cycle, a feed or a log call in
        between): what it holds open then is what it holds for life."""
        pid = self.daemon_pid
        end = time.monotonic() + timeout
        while True:
            before = _pause_state(pid)
            if before is not None:
                value = sample()
                if _pause_state(pid) == before:
                    return value
            if time.monotonic() > end:
                raise AssertionError(f"the daemon was never seen in its pause in {timeout} s")
            time.sleep(0.001)

    def wait_pauses(self, n, timeout=DEFAULT_DEADLINE):
        """Waits until the daemon has gone through n more pauses (the last one
        at least begun); at once while it is held at the start of a cycle
        (before_cycle), where it can do nothing at all."""
        seen, last = 0, _pause_state(self.daemon_pid)   # a pause under way does not count
        end = time.monotonic() + timeout
        while seen < n:
            if self._held() or not self.running():
                return
            state = _pause_state(self.daemon_pid)
            if state is not None and state != last:
                seen, last = seen + 1, state
            if time.monotonic() > end:
                raise AssertionError(f"the daemon did not pause {n} times in {timeout} s")
            time.sleep(0.001)

    def _held(self):
        return any(arrived.is_set() and not release.is_set()
                   for arrived, release in self._gates.values())

    def wait_actions_done(self, timeout=DEFAULT_DEADLINE):
        """Waits until no child of the daemon is left but zombies and the
        services it started (each forked child has execed and ended)."""
        busy = []

        def quiet():
            busy[:] = [p for p in self.ns_processes() if p[2] in ACTION_COMMS and p[3] != "Z"
                       and p[0] != self.daemon_pid and not is_fixture(p[0])]
            return not busy
        end = time.monotonic() + timeout
        while not quiet():
            if time.monotonic() > end:
                raise AssertionError(f"the action scripts did not finish in {timeout} s; "
                                     f"still running: {busy}")
            time.sleep(0.02)

    def wait_pid(self, name, under=None, timeout=DEFAULT_DEADLINE):
        """Host pid of a process named name below under (default: anywhere in the sandbox)."""
        end = time.monotonic() + timeout
        while True:
            for pid in (_descendants(under) if under else self.members()):
                if _comm(pid) == name:
                    return pid
            if time.monotonic() > end:
                raise AssertionError(f"no process {name!r} in the sandbox after {timeout} s")
            time.sleep(0.02)

    def signal(self, sig):
        os.kill(self.daemon_pid, sig)

    def exit_status(self, timeout=DEFAULT_DEADLINE):
        """The daemon's end as the runner saw it: "exited N" or "signaled N"."""
        path = os.path.join(self.out, "status")
        end = time.monotonic() + timeout
        while time.monotonic() < end:
            try:
                with open(path) as f:
                    text = f.read()
                if text.endswith("\n"):
                    return text.strip()
            except FileNotFoundError:
                pass
            time.sleep(0.02)
        raise AssertionError(f"the daemon did not end within {timeout} s")

    def start_marker(self, timeout=DEFAULT_DEADLINE):
        """After start(kill_after=...): the pid of a child the runner forked
        right after the signal; every child of the daemon with a larger pid
        came after it."""
        path = os.path.join(self.out, "status.marker")
        end = time.monotonic() + timeout
        while True:
            text = read_text(path) or ""
            if text.endswith("\n"):
                return int(text)
            if time.monotonic() > end:
                raise AssertionError(f"the runner wrote no marker within {timeout} s")
            time.sleep(0.01)

    def running(self):
        try:
            with open(os.path.join(self.out, "status")):
                return False
        except FileNotFoundError:
            return True

    def close(self):
        if self._log_pump is not None and not self.log_flowing.is_set():
            self._signal_log_pump(signal.SIGCONT, "R")
        self.log_flowing.set()
        self._close_fillers()
        self.feeds_flowing.set()
        self._stop.set()
        if self.pid1:
            # Killing the namespace's init kills every process in it.
            try:
                os.kill(self.pid1, signal.SIGKILL)
            except ProcessLookupError:
                pass
        for p in [self.proc] + self.helpers + [p for lst in self.services.values() for p, _ in lst]:
            if p is None:
                continue
            try:
                p.wait(timeout=10)
            except subprocess.TimeoutExpired:
                p.kill()
                p.wait(timeout=10)
        unblock = None
        if os.path.exists(self.loadavg):
            # The load server may wait in open() for a reader that never comes.
            unblock = os.open(self.loadavg, os.O_RDONLY | os.O_NONBLOCK)
        for t in self._threads:
            t.join(timeout=5)
        if unblock is not None:
            os.close(unblock)
        self._stop_log_pump()
        for fd in (self._log_in, getattr(self, "_log_out", None), getattr(self, "_note_r", None),
                   getattr(self, "_note_w", None)):
            if fd is not None:
                os.close(fd)
        if self._log_sock:
            self._log_sock.close()
        if self._fifo_fd is not None:
            os.close(self._fifo_fd)
        if self._wd_watch is not None:
            os.close(self._wd_watch)
        if getattr(self, "stdout", None):
            self.stdout.close()
        if os.environ.get("ZV_KEEP_SANDBOX"):
            print(f"sandbox kept: {self.dir}")
        else:
            shutil.rmtree(self.dir, ignore_errors=True)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

    # ----- readers

    def _bind_log(self):
        """The logger's socket. Once the sandbox runs, it is made in the
        sandbox's network namespace, whose queue limit is LOG_QUEUE datagrams
        (the kernel's default of 10 would drop the lines of a burst of children
        before the harness's reader gets to them)."""
        sock = _socket_in_netns(self.pid1) if self.pid1 else \
            socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
        sock.bind(self.log_path)
        os.chmod(self.log_path, 0o666)
        sock.setblocking(False)
        return sock

    def _drain(self):
        """Takes in everything the daemon has written so far on the sides
        that flow: opens of the device first, then watchdog bytes, then log
        lines (all sent before those bytes are then queued)."""
        with self.rec._cond:
            now = time.monotonic()
            self._take_opens(now)
            if self.feeds_flowing.is_set():
                self._take_feeds(now)
            if self.log_flowing.is_set():
                self._take_logs(now)

    def _take_feeds(self, now):
        while not self._fifo_closed:
            try:
                data = os.read(self._fifo_fd, 65536)
            except BlockingIOError:
                return
            if not data:
                # Linux reports EOF before any writer came too; a hang-up
                # only after the last writer has gone.
                if select.POLLHUP & _poll_now(self._fifo_fd):
                    self.rec.add(Event(now, "wd_close"))
                    self._fifo_closed = True
                return
            for b in data:
                self.rec.add(Event(now, "feed", byte=bytes([b])))

    def _take_opens(self, now):
        if self._wd_watch is None:
            return
        opens = _inotify_events(self._wd_watch, _IN_OPEN)
        for _ in range(opens):
            self.rec.add(Event(now, "wd_open"))
        if opens and self._fifo_closed:
            # A writer came after the last one had gone: its bytes are read
            # too (the hang-up had ended the reading).
            self._fifo_closed = False

    def drain(self):
        """Takes in at once everything sent so far (the reader thread may be
        behind): once the daemon has done something, or has ended, the record
        holds it without a wait."""
        self._drain()

    def device_opened(self):
        """Whether anything has opened the watchdog device so far: the kernel
        queues the inotify event within the open itself, so once the daemon
        has ended, False means it never opened the device (not merely that
        no byte came). Takes in what has come first."""
        self._drain()
        return bool(self.rec.events("wd_open"))

    def _start_log_pump(self):
        """The socket's reader: takes every datagram off the socket as it
        comes and appends it to a file (length, bytes), which the harness
        reads at its own pace. Its note pipe says when records came."""
        if self._log_in is None:
            path = os.path.join(self.dir, "log-records")
            self._log_out = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_APPEND | os.O_CLOEXEC, 0o600)
            self._log_in = os.open(path, os.O_RDONLY | os.O_CLOEXEC)
            self._note_r, self._note_w = os.pipe2(os.O_NONBLOCK | os.O_CLOEXEC)
        sync_r, self._pump_sync = os.pipe2(os.O_CLOEXEC)
        self._pump_ack, ack_w = os.pipe2(os.O_CLOEXEC)
        fds = (self._log_sock.fileno(), self._log_out, sync_r, ack_w, self._note_w)
        self._log_pump = subprocess.Popen([fixture_path(), "logpump", *map(str, fds)],
                                          pass_fds=fds, stdin=subprocess.DEVNULL)
        os.close(sync_r)
        os.close(ack_w)

    def _stop_log_pump(self):
        """Ends the pump without emptying its socket: a socket that goes
        takes whatever it still queued along."""
        p, self._log_pump = self._log_pump, None
        if p is None:
            return
        text = read_text(f"/proc/{p.pid}/stat") or ""
        if text[text.rfind(")") + 2:][:1] == "T":
            p.kill()        # stopped (held), so not within a write
        else:
            os.close(self._pump_sync)   # it ends at its next wake-up
            self._pump_sync = None
        try:
            p.wait(timeout=10)
        except subprocess.TimeoutExpired:
            p.kill()
            p.wait()
        for fd in (self._pump_sync, self._pump_ack):
            if fd is not None:
                os.close(fd)
        self._pump_sync = self._pump_ack = None

    def _signal_log_pump(self, sig, state):
        """Sends sig to the pump and waits until its state letter is state
        (T: stopped; anything else: running)."""
        self._log_pump.send_signal(sig)
        end = time.monotonic() + DEFAULT_DEADLINE
        while True:
            text = read_text(f"/proc/{self._log_pump.pid}/stat") or ""
            letter = text[text.rfind(")") + 2:][:1]
            if (letter == "T") == (state == "T"):
                return
            if time.monotonic() > end:
                raise AssertionError(f"the log pump is in state {letter!r}, not {state!r}")
            time.sleep(0.001)

    def _sync_log_pump(self):
        """Once this returns, every line sent before the call is in the file."""
        try:
            while os.read(self._note_r, 4096):
                pass
        except BlockingIOError:
            pass
        while select.POLLIN & _poll_now(self._pump_ack):
            os.read(self._pump_ack, 64)         # a late answer to an earlier request
        os.write(self._pump_sync, b"s")
        if not select.POLLIN & _poll_now(self._pump_ack, 60000):
            raise AssertionError("the log pump did not answer within 60 s")
        if not os.read(self._pump_ack, 1):
            raise AssertionError(f"the log pump ended: {self._log_pump.poll()}")

    def _take_logs(self, now):
        self._sync_log_pump()
        while True:
            chunk = os.read(self._log_in, 1 << 20)
            if not chunk:
                break
            self._log_buf += chunk
        buf, pos = self._log_buf, 0
        while len(buf) - pos >= 8:
            length = struct.unpack_from("=Q", buf, pos)[0]
            if len(buf) - pos - 8 < length:
                break
            self._take_log(now, buf[pos + 8:pos + 8 + length])
            pos += 8 + length
        self._log_buf = buf[pos:]

    def _take_log(self, now, data):
        # uClibc-ng sends the message's terminating NUL along, musl ends it
        # with a newline; syslog daemons drop either, and so does this one.
        if data.endswith(b"\0") or data.endswith(b"\n"):
            data = data[:-1]
        m = _SYSLOG_LINE.match(data)
        if m:
            self.rec.add(Event(now, "log", pri=int(m.group(1)), ident=m.group(3).decode(),
                               text=m.group(5).decode(errors="replace"), raw=data))
        else:
            self.rec.add(Event(now, "log", raw=data, text=data.decode(errors="replace")))

    def _pump(self):
        while not self._stop.is_set():
            # Only the sides that flow: a held one would stay readable.
            poller = select.poll()
            with self.rec._cond:
                if self._wd_watch is not None:
                    poller.register(self._wd_watch, select.POLLIN)
                if self.feeds_flowing.is_set() and not self._fifo_closed:
                    poller.register(self._fifo_fd, select.POLLIN)
                if self.log_flowing.is_set():
                    poller.register(self._note_r, select.POLLIN)
            if poller.poll(20):
                self._drain()

    # ----- the logger and the device's reader, held and replaced

    def hold_log(self):
        """The logger stops reading: from now on the daemon's lines stay in the
        socket's queue (ten datagrams by default), then its sends find it full."""
        self.log_flowing.clear()
        with self.rec._cond:    # a drain under way is over
            pass
        self._signal_log_pump(signal.SIGSTOP, "T")

    def resume_log(self):
        """The logger reads again: the queued lines come first."""
        self._signal_log_pump(signal.SIGCONT, "R")
        self.log_flowing.set()
        self._close_fillers()

    def _close_fillers(self):
        while self._fillers:
            self._fillers.pop().close()

    def replace_log(self):
        """A new logger: the old socket goes (with whatever it still queued)
        and a new one is bound at the same path, as when syslogd restarts."""
        with self.rec._cond:
            if self.log_flowing.is_set():
                self._take_logs(time.monotonic())   # what the old one took in
            self._stop_log_pump()
            old = self._log_sock
            os.unlink(self.log_path)
            self._log_sock = self._bind_log()
            old.close()
            self._start_log_pump()
            if not self.log_flowing.is_set():
                self._signal_log_pump(signal.SIGSTOP, "T")

    def fill_log(self):
        """With the logger held: fills its queue up to the limit, so that
        every line the daemon sends finds it full. One sender can have only so
        much in flight: more senders until a fresh one finds no room. The
        fillers are taken in like lines once the logger reads again."""
        assert not self.log_flowing.is_set(), "hold the logger first"
        while True:
            sender = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
            sender.setblocking(False)
            self._fillers.append(sender)
            sent = 0
            try:
                while True:
                    sender.sendto(b"<30>filler", self.log_path)
                    sent += 1
            except BlockingIOError:
                if sent == 0:
                    return

    def hold_feeds(self):
        """The device's reader stops reading (the FIFO fills up)."""
        self.feeds_flowing.clear()
        with self.rec._cond:
            pass

    def resume_feeds(self):
        self.feeds_flowing.set()

    # A daemon that closes /proc/loadavg without reading it (a read that
    # failed) ends the serving unless this is set.
    serve_after_unread_close = False

    def _serve_load(self):
        """Marks the start of each check cycle and answers its read of /proc/loadavg."""
        while not self._stop.is_set():
            fd = os.open(self.loadavg, os.O_WRONLY)   # until the daemon opens it
            try:
                if self._stop.is_set():
                    return
                with self.rec._cond:
                    self._drain()
                    k = len(self.rec.cycles()) + 1
                    self.rec.add(Event(time.monotonic(), "cycle", cycle=k))
                    gate = self._gates.get(k)
                if gate:
                    gate[0].set()
                    gate[1].wait(120)
                try:
                    os.write(fd, self._load_line)
                except BrokenPipeError:
                    if self.serve_after_unread_close:
                        continue    # closed unread: the next cycle opens it anew
                    return      # the daemon ended inside its open: nothing more to serve
                # Until the daemon has closed its end: the next open must wait
                # for the next cycle.
                end = time.monotonic() + DEFAULT_DEADLINE
                while not (select.POLLERR & _poll_now(fd, 50, events=0)) and \
                        time.monotonic() < end and not self._stop.is_set():
                    pass
            finally:
                os.close(fd)

    # ----- things inside the sandbox

    def nsenter(self, *argv, **kwargs):
        return ["nsenter", "-t", str(self.pid1), "-p", "-m", "-n", "-r", "-w", "--"] + list(argv)

    def run_inside(self, *argv, timeout=DEFAULT_DEADLINE):
        return subprocess.run(self.nsenter(*argv), stdin=subprocess.DEVNULL,
                              capture_output=True, timeout=timeout)

    def query(self):
        """Exit status of `zv_watchd running` run inside the sandbox."""
        return self.run_inside("/zv/zv_watchd", "running").returncode

    def start_service(self, name):
        """A live process named name; returns its host pid once it bears the name."""
        p = subprocess.Popen(self.nsenter("/zv/fixture_proc", "sleep", name),
                             stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL)
        pid = self.wait_pid(name, under=p.pid)
        self.services.setdefault(name, []).append((p, pid))
        return pid

    def start_services(self, names):
        for name in names:
            self.start_service(name)

    def kill_service(self, name, timeout=DEFAULT_DEADLINE):
        """Kills every copy of name that this harness started and waits until
        each is gone from the process table."""
        for p, pid in self.services.pop(name, []):
            os.kill(pid, signal.SIGKILL)
            p.wait(timeout=timeout)   # nsenter reaps its child, then ends
        # Copies started inside the sandbox (by a reviving script) too.
        end = time.monotonic() + timeout
        while True:
            rest = [pid for pid in self.members() if _comm(pid) == name]
            if not rest:
                return
            for pid in rest:
                self.kill_member(pid, signal.SIGKILL, name)
            if time.monotonic() > end:
                raise AssertionError(f"{name} still running after {timeout} s")
            time.sleep(0.02)

    def kill_member(self, pid, sig, name=None):
        """Sends sig to the process pid found in the sandbox a moment ago, if
        it is still that process: one of the sandbox's (and named name, if
        given). The host's pids wrap around quickly on a busy machine; a pid
        seen in a scan may be a host process's by the time of a plain kill.
        The pidfd pins the process that is checked and signalled. True if
        it was signalled."""
        try:
            fd = os.pidfd_open(pid)
        except ProcessLookupError:
            return False
        try:
            ns = os.stat(f"/proc/{self.pid1}/ns/pid").st_ino
            if os.stat(f"/proc/{pid}/ns/pid").st_ino != ns:
                return False
            if name is not None and _comm(pid) != name:
                return False
            signal.pidfd_send_signal(fd, sig)
            return True
        except (FileNotFoundError, ProcessLookupError):
            return False
        finally:
            os.close(fd)

    def processes(self, name):
        """[(host pid, state letter)] of the sandbox's processes named name."""
        return [(pid, _state(pid)) for pid in self.members() if _comm(pid) == name]

    def start_zombies(self, name, count, keeper="zombie_keeper"):
        p = subprocess.Popen(self.nsenter("/zv/fixture_proc", "zombies", name, str(count), keeper),
                             stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL)
        self.helpers.append(p)
        end = time.monotonic() + DEFAULT_DEADLINE
        while sum(1 for _, s in self.processes(name) if s == "Z") < count:
            if time.monotonic() > end:
                raise AssertionError(f"{count} zombies {name!r} did not appear")
            time.sleep(0.02)
        return self.wait_pid(keeper, under=p.pid)

    def start_crowd(self, count, name="filler", timeout=120):
        p = subprocess.Popen(self.nsenter("/zv/fixture_proc", "crowd", str(count), name),
                             stdin=subprocess.DEVNULL, stdout=subprocess.PIPE)
        self.helpers.append(p)
        ready, _, _ = select.select([p.stdout], [], [], timeout)
        if not ready or p.stdout.readline().strip() != b"ready":
            raise AssertionError(f"a crowd of {count} processes did not start in {timeout} s")
        return p

    def tunnel(self, up):
        """Creates or deletes the interface tun.zv (with a connected route) in
        the sandbox's network namespace."""
        ns = ["nsenter", "-t", str(self.pid1), "-n", "--"]
        steps = ([["ip", "tuntap", "add", "dev", "tun.zv", "mode", "tun"],
                  ["ip", "link", "set", "tun.zv", "up"],
                  ["ip", "addr", "add", "10.99.0.1/24", "dev", "tun.zv"]] if up
                 else [["ip", "link", "del", "tun.zv"]])
        for step in steps:
            subprocess.run(ns + step, check=True, stdin=subprocess.DEVNULL,
                           capture_output=True, timeout=DEFAULT_DEADLINE)

    def route_table(self):
        return self.run_inside("/bin/cat", "/proc/net/route").stdout.decode()

    def strace_log(self):
        with open(os.path.join(self.out, "strace.log")) as f:
            return f.read()

    # ----- the loop's rhythm

    @contextlib.contextmanager
    def before_cycle(self, k, timeout=None):
        """with sb.before_cycle(k): <changes> -- the daemon waits at the start
        of check cycle k (in its open of /proc/loadavg) while the changes are
        made, so cycle k is the first to see them, however long they take."""
        arrived, release = threading.Event(), threading.Event()
        with self.rec._cond:
            if len(self.rec.cycles()) >= k:
                raise AssertionError(f"check cycle {k} has already begun")
            self._gates[k] = (arrived, release)
        try:
            if not arrived.wait(timeout or self.cycle_deadline(k)):
                raise AssertionError(f"check cycle {k} did not begin")
            yield
        finally:
            release.set()

    def cycle_deadline(self, k):
        """A generous deadline for reaching check cycle k from start-up."""
        return self.tick * CHECK_EVERY_TICKS * (k + 1) * 3 + DEFAULT_DEADLINE

    def wait_cycle_done(self, k, timeout=None):
        """Waits until check cycle k is over; returns its mark."""
        return self.rec.wait_cycle_done(k, timeout or self.cycle_deadline(k))

    def wait_cycle_begun(self, k, timeout=None):
        """Waits until check cycle k has begun: everything the daemon sent
        before is then in the record. Returns its mark."""
        return self.rec.wait_until(lambda ev: next((e for e in ev if e.kind == "cycle"
                                                    and e.cycle == k), None),
                                   timeout or self.cycle_deadline(k), f"check cycle {k}")

    def timeline(self, upto, also=()):
        """{text: [cycle, ...]} of the daemon's log lines written in check
        cycles 1..upto: those at the levels of actions and their failures
        (warning, critical, emergency), and the lines whose text is in also."""
        out = {}
        for e in self.rec.logs():
            if e.text in also or (e.pri is not None and e.pri & 7 in (LOG_WARNING, LOG_CRIT, LOG_EMERG)):
                c = self.rec.cycle_of(e)
                if c <= upto:
                    out.setdefault(e.text, []).append(c)
        return out

    def in_cycle(self, k):
        """The daemon's log lines of check cycle k, in order, as (priority, text)."""
        return [(e.pri, e.text) for e in self.rec.logs() if self.rec.cycle_of(e) == k]

    def wait_reaped(self, pids, timeout=DEFAULT_DEADLINE):
        """Waits until each pid has been logged as returned; then {pid: times logged}."""
        def logged():
            counts = {pid: 0 for pid in pids}
            for e in self.rec.logs():
                m = CHILD_RETURNED.match(e.text or "")
                if m and int(m.group(1)) in counts:
                    counts[int(m.group(1))] += 1
            return counts
        self.rec.wait_until(lambda ev: all(logged().values()), timeout,
                            f"children {sorted(pids)} reaped")
        return logged()


# ----- helpers


def _read_child_pid(fd, proc, where):
    buf = b""
    end = time.monotonic() + DEFAULT_DEADLINE
    with os.fdopen(fd, "rb") as f:
        while time.monotonic() < end:
            r, _, _ = select.select([f], [], [], 0.2)
            if r:
                chunk = os.read(f.fileno(), 4096)
                buf += chunk
                try:
                    return json.loads(buf.decode())["child-pid"]
                except ValueError:
                    if not chunk:
                        break
            elif proc.poll() is not None:
                break
    with open(os.path.join(where, "bwrap.out"), "rb") as f:
        raise RuntimeError(f"bwrap did not start: {f.read().decode(errors='replace')}")


def _descendants(pid):
    out, todo = [], [pid]
    while todo:
        p = todo.pop()
        try:
            tids = os.listdir(f"/proc/{p}/task")
        except FileNotFoundError:
            continue
        for tid in tids:
            try:
                with open(f"/proc/{p}/task/{tid}/children") as f:
                    kids = [int(x) for x in f.read().split()]
            except (FileNotFoundError, ProcessLookupError):
                continue
            out += kids
            todo += kids
    return out


def _comm(pid):
    try:
        with open(f"/proc/{pid}/comm") as f:
            return f.read().rstrip("\n")
    except (FileNotFoundError, ProcessLookupError):
        return None


def _state(pid):
    try:
        with open(f"/proc/{pid}/stat") as f:
            return f.read().rsplit(")", 1)[1].split()[0]
    except (FileNotFoundError, ProcessLookupError, IndexError):
        return None


def read_text(path):
    try:
        with open(path, "rb") as f:
            return f.read().decode(errors="replace")
    except (FileNotFoundError, ProcessLookupError, PermissionError):
        return None


def status_fields(text):
    """{field: value} of the text of a /proc/<pid>/status file."""
    out = {}
    for line in text.splitlines():
        key, _, value = line.partition(":")
        out[key] = value[1:] if value.startswith("\t") else value   # names may end in blanks
    return out


def proc_status(pid):
    """{field: value} of /proc/<pid>/status, or None once the process is gone."""
    text = read_text(f"/proc/{pid}/status")
    return None if text is None else status_fields(text)


def signal_masks(fields):
    """{"SigBlk": mask, "SigIgn": mask, ...} from status fields."""
    return {k: int(v.strip(), 16) for k, v in fields.items()
            if k in ("SigPnd", "ShdPnd", "SigBlk", "SigIgn", "SigCgt")}


PSELECT6 = {"x86_64": 270, "aarch64": 72}[platform.machine()]


def current_syscall(pid):
    """The number of the system call pid is blocked in, or None when it runs."""
    text = read_text(f"/proc/{pid}/syscall")
    if not text or text.startswith("running"):
        return None
    try:
        return int(text.split()[0])
    except ValueError:
        return None


def _pause_state(pid):
    """The daemon's count of voluntary switches while it sleeps in its pause
    (pselect6), else None. The same count twice: the same pause throughout."""
    if current_syscall(pid) != PSELECT6:
        return None
    status = proc_status(pid)
    return None if status is None else status.get("voluntary_ctxt_switches")


def cpu_seconds(pid):
    """The user and system time pid has used so far, in seconds."""
    fields = read_text(f"/proc/{pid}/stat").rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def is_fixture(pid):
    """A fake service (some of them share their name with a script)."""
    text = read_text(f"/proc/{pid}/cmdline")
    return text is not None and text.startswith("/zv/fixture_proc\0")


def _socket_in_netns(pid):
    """A datagram socket of the Unix domain made in pid's network namespace,
    whose queue limit is first set to LOG_QUEUE there, by a thread that lives
    only for it (the harness's own namespace is left alone)."""
    made = {}

    def make():
        libc = ctypes.CDLL(None, use_errno=True)
        fd = os.open(f"/proc/{pid}/ns/net", os.O_RDONLY)
        try:
            if libc.setns(fd, 0x40000000) != 0:     # CLONE_NEWNET
                made["error"] = OSError(ctypes.get_errno(), "setns")
                return
        finally:
            os.close(fd)
        # A socket takes the limit of its namespace when it is made.
        with open("/proc/sys/net/unix/max_dgram_qlen", "w") as f:
            f.write(str(LOG_QUEUE))
        made["sock"] = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
    t = threading.Thread(target=make)
    t.start()
    t.join()
    if "error" in made:
        raise made["error"]
    return made["sock"]


_IN_OPEN = 0x20
_INOTIFY_EVENT = struct.Struct("iIII")     # wd, mask, cookie, len; then len bytes of name


def _inotify_opens(path):
    """A non-blocking inotify descriptor that reports each open of path. The
    watch is on the inode, so opens through the sandbox's bind mount count.
    The kernel merges an event with an identical one still unread: the events
    say that opens happened, not how many."""
    libc = ctypes.CDLL(None, use_errno=True)
    fd = libc.inotify_init1(os.O_NONBLOCK | os.O_CLOEXEC)
    if fd < 0:
        raise OSError(ctypes.get_errno(), "inotify_init1")
    if libc.inotify_add_watch(fd, os.fsencode(path), _IN_OPEN) < 0:
        err = ctypes.get_errno()
        os.close(fd)
        raise OSError(err, f"inotify_add_watch {path}")
    return fd


def _inotify_events(fd, mask):
    """The number of events with a bit of mask read from fd, now."""
    count = 0
    while True:
        try:
            data = os.read(fd, 4096)
        except BlockingIOError:
            return count
        offset = 0
        while offset < len(data):
            _, event_mask, _, length = _INOTIFY_EVENT.unpack_from(data, offset)
            offset += _INOTIFY_EVENT.size + length
            if event_mask & mask:
                count += 1


def _poll_now(fd, timeout_ms=0, events=select.POLLIN):
    """The poll events of fd, now (or within timeout_ms); POLLERR and POLLHUP
    are always among those reported."""
    poller = select.poll()
    poller.register(fd, events)
    ready = poller.poll(timeout_ms)
    return ready[0][1] if ready else 0


def _no_inet_filter():
    """A classic-BPF seccomp program: socket(AF_INET, ...) fails with
    EAFNOSUPPORT (as on a kernel without IPv4), every other call is allowed."""
    arch, nr_socket = {"x86_64": (0xC000003E, 41), "aarch64": (0xC00000B7, 198)}[platform.machine()]

    def stmt(code, k):
        return struct.pack("HBBI", code, 0, 0, k)

    def jeq(k, jt, jf):
        return struct.pack("HBBI", 0x15, jt, jf, k)
    ld_abs = 0x20   # BPF_LD | BPF_W | BPF_ABS
    ret = 0x06      # BPF_RET | BPF_K
    return b"".join([
        stmt(ld_abs, 4), jeq(arch, 0, 5),        # seccomp_data.arch
        stmt(ld_abs, 0), jeq(nr_socket, 0, 3),   # seccomp_data.nr
        stmt(ld_abs, 16), jeq(socket.AF_INET, 0, 1),  # low half of args[0]
        stmt(ret, 0x00050000 | errno.EAFNOSUPPORT),   # SECCOMP_RET_ERRNO
        stmt(ret, 0x7FFF0000),                        # SECCOMP_RET_ALLOW
    ])
