"""The kernel says no: every system call the daemon makes, failed on purpose.

The real daemon (the 100 ms build) runs in the sandbox of tests/system under
strace, through one scenario: start-up, three check cycles under critical
load, a reload together with a restart and the emergency in cycle 3, load
back to normal in cycle 4, then the orderly stop. Each case fails one call
site with one error, at its first occurrence, at one in the middle of
cycle 3, or from the first in cycle 3 on (strace's inject=...:when=), and
checks the same invariants:

  - no crash; no end but the stop sequence (or the daemon's other ends: a
    control socket that can't be made, exit 1; no watchdog: the stop
    signal's default action);
  - while armed, no gap between feeds longer than a tick plus a check cycle;
  - no busy loop: feeds less than half a tick apart only where a child
    ended, no more feeds than ticks, and the CPU time of an idle daemon;
  - descriptors back at their baseline (the watchdog, the control socket,
    the log socket) after the cycles;
  - every child started is reaped and logged once;
  - after SIGTERM: "Stopping watchdog timer", one 'V' as the last byte,
    exit 0, nothing started after the signal;
  - the daemon's own messages for the failures it reports.

Injection is aimed: at the daemon's own calls only (strace without -f; the
children are the sandbox's scripts), by path (-P) where a call acts on
several files, and the n-th occurrence is taken from a traced run of the
same scenario. The sandbox's watchdog is a FIFO, which refuses every ioctl;
strace makes the timeout requests succeed (as a real driver's would) in
every case but those that fail them on purpose.

    sweep.py list [--write FILE]           the call sites of a traced run
    sweep.py check-list FILE               a fresh run against the kept list
    sweep.py run [--long] [--jobs N] [--table FILE] [--only REGEX]
"""

import argparse
import errno
import os
import re
import signal
import sys
import threading
import time
from concurrent.futures import ThreadPoolExecutor

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "system"))
sys.path.insert(0, HERE)

import strace_log  # noqa: E402
from zvsandbox import Sandbox, read_text  # noqa: E402
from texts import CHILD_RETURNED, STOPPING, LOAD, CRON, OPENED, RELOAD  # noqa: E402

TICK = 0.1
CYCLE_TICKS = 6
# A check cycle under strace on a busy 2-core machine, with room to spare.
CYCLE_BUDGET = float(os.environ.get("ZV_SWEEP_CYCLE_BUDGET", "1.5"))
WAIT = 30.0

HIGH_LOAD = "16.00 16.00 16.00 1/50 100\n"
LOW_LOAD = "0.10 0.10 0.10 1/50 100\n"
SERVICES = ("dropbear", "ntpclient", "openvpn", "chilli", "dnsmasq", "tm_tcp")   # crond missing


def big_config():
    """Every check on, padded past malloc's mmap threshold (128 KiB) so that
    each reload asks the kernel for memory."""
    head = ("config network 'network'\n\toption mode 'router'\n\toption vpn_routing '1'\n"
            "\toption chilli '1'\nconfig tc 'tc'\n\toption enable '1'\n")
    pad = "# " + "x" * 76 + "\n"
    return head + pad * (160 * 1024 // len(pad))


STATE = "zarvik.network.chilli=1\n"


# ----- the scenario


class SweepSandbox(Sandbox):
    """The sandbox of tests/system, whose /proc/loadavg server goes on when
    the daemon closes the file without reading it (a read that failed)."""

    serve_after_unread_close = True


class Run:
    """One run of the scenario: the sandbox, the trace, what was seen."""

    def __init__(self, strace_args, follow=False, log_may_fail=False):
        self.strace_args = strace_args
        self.follow = follow
        self.log_may_fail = log_may_fail   # the case fails the log's own calls
        self.sb = None
        self.calls = []
        self.signal_time = None     # wall clock, as strace's -tt
        self.cpu = None
        self.window = None
        self.fds = {}
        self.status = None
        self.actions_before_stop = None
        self.actions_after = None
        self.error = None

    def go(self):
        sb = self.sb = SweepSandbox(config=big_config(), services=SERVICES, loadavg=HIGH_LOAD)
        try:
            sb.write_state(STATE)
            sb.start(strace="all", strace_args=["-ttt", "-y", "-s", "160"] + self.strace_args,
                     wait_started=False)
            t0 = self.t0 = time.monotonic()
            if not self._find_daemon():
                self.status = sb.exit_status(timeout=WAIT)
                return self
            self._hold(3, lambda: sb.write_config(big_config(), mtime=time.time() + 5))
            self._hold(4, lambda: sb.set_load(LOW_LOAD))
            self._quiet()
            self.fds["end"] = pause_fds(sb)
            if sb.running():
                self.cpu = cpu_seconds(sb.daemon_pid)
                self.window = time.monotonic() - t0
                self.actions_before_stop = len(sb.actions())
                self.signal_time = time.time()
                sb.signal(signal.SIGTERM)
            self.status = sb.exit_status(timeout=WAIT)
            if self.status == "exited 0" and self.signal_time is not None:
                try:
                    sb.rec.wait_closed(timeout=5)
                except AssertionError:
                    pass
            time.sleep(0.2)
            self.actions_after = len(sb.actions())
        finally:
            self.trace = read_text(os.path.join(sb.out, "strace.log")) or ""
            self.calls = strace_log.parse(self.trace)
            self.main = strace_log.classify(self.calls)
            self.logs = [e.text for e in sb.rec.logs()]
            self.feeds = sb.rec.feeds()
            self.actions = sb.actions()
            sb.close()
        return self

    def _find_daemon(self):
        """The daemon's pid once it runs; False when it ended first."""
        sb = self.sb
        end = time.monotonic() + WAIT
        while time.monotonic() < end:
            try:
                sb.daemon_pid = sb.wait_pid("zv_watchd", timeout=0.05)
                return True
            except AssertionError:
                if not sb.running():
                    return False
        raise AssertionError("the daemon did not start")

    def _hold(self, k, change):
        """Waits until check cycle k begins (the daemon waits in its open of
        /proc/loadavg meanwhile), makes the change, lets it go on. Gives up
        when the daemon has ended."""
        sb = self.sb
        arrived, release = threading.Event(), threading.Event()
        with sb.rec._cond:
            if len(sb.rec.cycles()) >= k:
                change()
                return
            sb._gates[k] = (arrived, release)
        # Cycle k comes about k * 0.6 s after the start; where the opens of
        # /proc/loadavg are failed, the harness never sees it. It has passed
        # unseen once feed 6k has come: the daemon cannot get past a served
        # open while the gate holds it. Without feeds (no watchdog) only a
        # deadline tells, one that a slow start on a busy machine stays within.
        end = self.t0 + 20.0 + 2 * k * CYCLE_TICKS * TICK
        try:
            while not arrived.wait(0.1):
                if not sb.running() or time.monotonic() > end:
                    return
                if len(sb.rec.feeds()) >= CYCLE_TICKS * k:
                    return
            change()
        finally:
            release.set()

    def _quiet(self):
        """Until the scripts have ended and have been logged as returned (but
        where the log's own calls fail), and a few ticks more (children that
        ran no script)."""
        sb = self.sb
        try:
            sb.wait_actions_done(timeout=30)
        except AssertionError:
            pass
        if not self.log_may_fail:
            def returned():
                pids = {pid for _, _, pid in sb.actions()}
                for e in sb.rec.logs():
                    m = CHILD_RETURNED.match(e.text or "")
                    if m:
                        pids.discard(int(m.group(1)))
                return not pids
            end = time.monotonic() + 30
            while not returned() and sb.running() and time.monotonic() < end:
                time.sleep(0.05)
        time.sleep(4 * TICK)


PAUSE_CALLS = {270, 128, 35, 230, 271, 23, 7, 61, 247, 34}  # pselect6, sigtimedwait, sleeps, polls, waits, pause


def pause_fds(sb):
    """The daemon's descriptors (3 and up: their targets) while it sleeps in a
    pause, or None if it was never seen in one."""
    end = time.monotonic() + 5
    while time.monotonic() < end and sb.running():
        pid = sb.daemon_pid
        text = read_text(f"/proc/{pid}/syscall") or ""
        try:
            nr = int(text.split()[0])
        except (ValueError, IndexError):
            nr = None
        if nr in PAUSE_CALLS:
            try:
                fds = {int(fd): os.readlink(f"/proc/{pid}/fd/{fd}")
                       for fd in os.listdir(f"/proc/{pid}/fd") if int(fd) > 2}
            except (FileNotFoundError, ProcessLookupError):
                return None
            again = read_text(f"/proc/{pid}/syscall") or ""
            if again == text:
                return fds
        time.sleep(0.005)
    return None


def cpu_seconds(pid):
    text = read_text(f"/proc/{pid}/stat")
    if not text:
        return None
    fields = text.rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


# ----- the call sites and what is injected


class Aim:
    """One call site: the call, the -P paths that aim at it (None: every call
    of that name the daemon makes counts), the objects aimed at among the
    counted calls, the errors to inject (the first ones in the bounded
    sweep), and why an occurrence kind is left out."""

    def __init__(self, name, call, errors, paths=None, obj=None, phases=None, follow=False,
                 ci_errors=1, no_persist=None, no_mid=None, waive=(), expect=None, inject=None,
                 also=(), from_cycle=None):
        self.name, self.call, self.errors, self.paths = name, call, errors, paths
        self.obj = re.compile(obj) if obj else None
        self.phases = phases
        self.follow = follow
        self.ci_errors = ci_errors
        self.no_persist = no_persist or {}     # error -> reason
        self.no_mid = no_mid
        self.waive = set(waive)
        self.expect = expect or {}              # error or "*" -> [regex of a log line]
        self.inject = inject                    # "retval=0" in place of error=
        self.also = also                        # [(call, "error=...")]: failed alongside
        self.from_cycle = from_cycle            # only one case: every call from cycle N on

    def targets(self, calls, main):
        """The occurrence numbers strace counts for this aim (per call name,
        the calls that pass the path filter), and those aimed at: {number:
        call}."""
        count, aimed = 0, {}
        paths = self.paths + ["/dev/watchdog"] if self.paths else None
        for c in calls:
            if c.pid != main or c.name != self.call:
                continue
            if paths and not any(p in paths or re.sub(r"/proc/\d+/", "/proc/", p)
                                 in paths for p in c.paths()):
                continue
            count += 1
            if paths and not any(p in self.paths or re.sub(r"/proc/\d+/", "/proc/", p)
                                 in self.paths for p in c.paths()):
                continue
            if self.obj and not self.obj.search(strace_log.obj(c)):
                continue
            if self.phases and c.phase not in self.phases:
                continue
            aimed[count] = c
        return aimed


RETRIED = "the loop retries it; a read or close of a regular or /proc file, and a call that never " \
          "blocks, is never interrupted on Linux, so it cannot fail so forever"
NO_BLOCK = "never blocks (non-blocking, or a zero timeout): EINTR cannot happen on Linux"
CLOSE_FOREVER = "every close from then on: on Linux close releases the descriptor whatever it " \
                "returns, and an injected failure skips the call, so the run would only show " \
                "descriptors leaked by the injection (the config close case fails one file's " \
                "closes for good)"
FILE_ERRORS = ["EACCES", "ENOENT", "EMFILE", "ENFILE", "ENOMEM"]


def strerror(name):
    return os.strerror(getattr(errno, name))


AIMS = [
    Aim("control socket", "socket", ["EMFILE", "ENOMEM", "ENFILE", "ENOBUFS", "EACCES"],
        obj="AF_INET", ci_errors=2,
        expect={"*": [r"^Can not open wireless control socket: {err}$"]}),
    Aim("log socket", "socket", ["EMFILE", "ENFILE", "ENOMEM", "ENOBUFS"], obj="AF_UNIX"),
    Aim("log connect", "connect", ["ECONNREFUSED", "ENOENT", "EACCES", "ENOMEM"]),
    Aim("log send", "sendto", ["EAGAIN", "ENOBUFS", "ECONNREFUSED", "ENOMEM"], ci_errors=2),
    Aim("board name open", "openat", FILE_ERRORS, paths=["/tmp/sysinfo/board_name"]),
    Aim("board name fstat", "newfstatat", ["ENOMEM", "EOVERFLOW"], obj="board_name"),
    Aim("board name read", "read", ["EIO", "EINTR"], obj="board_name",
        no_persist={"EINTR": RETRIED}),
    Aim("board name close", "close", ["EIO", "EINTR"], obj="board_name", waive={"close"},
        no_persist={"EIO": CLOSE_FOREVER, "EINTR": CLOSE_FOREVER}),
    Aim("localtime open", "openat", ["EACCES", "EMFILE"], paths=["/etc/localtime"]),
    Aim("watchdog open", "openat",
        ["EBUSY", "ENOENT", "ENODEV", "EACCES", "EINVAL", "EOPNOTSUPP", "ENOTTY", "EMFILE",
         "ENOMEM", "EINTR"], paths=["/dev/watchdog"], ci_errors=2),
    Aim("watchdog timeout", "ioctl", ["EINVAL", "EOPNOTSUPP", "ENOTTY", "EBUSY", "EIO"],
        obj="WDIOC_SETTIMEOUT", ci_errors=3),
    Aim("watchdog feed", "write", ["EIO", "EINTR", "EBUSY"], obj="/dev/watchdog",
        no_persist={"EINTR": "a watchdog driver's write never blocks"}),
    Aim("pause", "pselect6", ["ENOMEM", "ENOSYS", "EINTR", "EINVAL"], ci_errors=2,
        no_persist={"EINTR": "pselect6 ends with EINTR only when a handled signal arrived, "
                             "and each such signal is taken once: never again and again"}),
    Aim("pause and its fallback", "pselect6", ["ENOMEM"], also=[("rt_sigtimedwait", "error=EINTR")],
        from_cycle=3),
    Aim("settle", "rt_sigtimedwait", ["EINTR"], no_persist={"EINTR": NO_BLOCK}),
    Aim("reap", "wait4", ["EINTR"], no_persist={"EINTR": NO_BLOCK}),
    Aim("fork", "clone", ["EAGAIN", "ENOMEM"], ci_errors=2,
        expect={"*": [r"^Unable to fork child: {err}$"]}),
    Aim("exec", "execve", ["ENOENT", "EACCES", "ENOEXEC", "ENOMEM", "ETXTBSY", "E2BIG"],
        paths=["/etc/init.d/cron"], follow=True,
        expect={"*": [r"^Unable to execute action: {err}$"]}),
    Aim("load open", "openat", FILE_ERRORS + ["EINTR"], paths=["/proc/loadavg"]),
    Aim("load read", "read", ["EIO", "EINTR"], obj="/proc/loadavg",
        no_persist={"EINTR": RETRIED}),
    Aim("proc open", "openat", ["EMFILE", "ENFILE", "ENOMEM", "EACCES", "ENOENT"],
        paths=["/proc"], obj="^/proc$", ci_errors=2,
        expect={"*": [r"^Unable to open /proc: {err}$"]}),
    Aim("proc walk", "getdents64", ["ENOENT", "ENOMEM"], obj="^/proc$"),
    Aim("status open", "openat", ["EMFILE", "ENOENT", "EACCES", "ENOMEM"], paths=["/proc"],
        obj="/status$"),
    Aim("status read", "read", ["ESRCH", "EIO", "EINTR"], obj="/status$",
        no_persist={"EINTR": RETRIED}),
    Aim("config stat", "newfstatat", ["ENOENT", "EACCES", "ENOMEM", "EOVERFLOW"],
        paths=["/etc/config/zarvik"]),
    Aim("config open", "openat", FILE_ERRORS + ["EINTR"], paths=["/etc/config/zarvik"]),
    Aim("config read", "read", ["EIO", "EINTR", "ENOMEM"], obj="/etc/config/zarvik",
        no_persist={"EINTR": RETRIED}),
    Aim("state open", "openat", ["EACCES", "EMFILE"], paths=["/var/state/zarvik"]),
    Aim("state read", "read", ["EIO"], obj="/var/state/zarvik"),
    Aim("memory: heap", "brk", ["ENOMEM"], phases=("cycle",), inject="retval=0"),
    Aim("memory: mapping", "mmap", ["ENOMEM"], phases=("cycle",)),
    Aim("memory: heap and mappings", "brk", ["ENOMEM"], inject="retval=0",
        also=[("mmap", "error=ENOMEM")], from_cycle=3),
    Aim("route open", "openat", FILE_ERRORS, paths=["/proc/net/route"], ci_errors=2,
        expect={"*": [r"^unable to open /proc/net/route: {err}$"]}),
    Aim("route read", "read", ["EIO", "ENOMEM"], obj="/net/route"),
    Aim("close", "close", ["EIO", "EINTR"], obj="^(?!/proc/loadavg)", waive={"close"},
        no_persist={"EIO": CLOSE_FOREVER, "EINTR": CLOSE_FOREVER}),
    Aim("config close", "close", ["EIO"], paths=["/etc/config/zarvik"], waive={"close"}),
]

# Calls made in the sandbox's run that the sweep does not fail, and why.
NOT_SWEPT = [
    ("rt_sigaction, rt_sigprocmask, rt_sigpending", "fail only with EINVAL or EFAULT, for a "
     "signal number, flag or address the daemon never passes"),
    ("getpid, exit_group, rt_sigreturn, set_robust_list", "cannot fail"),
    ("getrandom, brk and mmap at start-up", "the C library's own start (the heap's first "
     "chunk); a refusal there ends the program before it does anything"),
    ("the loader (execve, mmap, mprotect, ... before main)", "the C library's start, the same for "
     "every program"),
    ("munmap", "fails only with EINVAL for an address the C library never passes"),
    ("the magic close write ('V') on its own", "its occurrence number depends on when the signal "
     "comes; the watchdog feed's persistent case fails it with every feed"),
]

# Errors injected where the kernel cannot give them: what the run shows,
# but no breach. Set by the aim's no_persist and waive.
WAIVERS = {
    "close": "on Linux close releases the descriptor whatever it returns; an injected failure "
             "skips the call, so the descriptor stays: no descriptor check",
}


def count_before_cycle(calls, main, name, k):
    """strace's number of the first call `name` (by the daemon) in or after cycle k."""
    n = 0
    for c in calls:
        if c.pid == main and c.name == name:
            if c.cycle is not None and c.cycle >= k:
                break
            n += 1
    return n + 1


def occurrences(aim, calls, main):
    """[(label, when-expression, kind)] of this aim's cases; kind is "first",
    "mid" (the middle one of cycle 3), "every" (another one of cycle 3) or
    "from" (every call from the first of cycle 3 on)."""
    if aim.follow:
        # strace counts per process: the first exec of each child is its #1.
        return [("every start of it", "1", "first")]
    if aim.from_cycle:
        k = aim.from_cycle
        return [(f"from cycle {k} on", f"{count_before_cycle(calls, main, aim.call, k)}+", "from")]
    aimed = aim.targets(calls, main)
    if not aimed:
        return []
    numbers = sorted(aimed)
    first = numbers[0]
    in3 = [n for n in numbers if aimed[n].cycle == 3]
    out = [("first", str(first), "first")]
    mid = in3[len(in3) // 2] if in3 else None
    for i, n in enumerate(in3):
        if n != first:
            out.append((f"cycle 3, #{i + 1} of {len(in3)}", str(n), "mid" if n == mid else "every"))
    if aim.paths and len(numbers) == 1:
        return out      # made once: from the first on is the first
    start = in3[0] if in3 else first
    out.append((f"from #{start} on", f"{start}+", "from"))
    return out


class Case:
    def __init__(self, aim, error, label, when):
        self.aim, self.error, self.label, self.when = aim, error, label, when
        self.persistent = when.endswith("+")
        self.run = None
        self.also = []
        self.breaches = []
        self.notes = []
        self.outcome = ""

    @property
    def key(self):
        return f"{self.aim.name} / {self.error} / {self.label}"

    def strace_args(self):
        aim = self.aim
        args = ["-f"] if aim.follow else []
        if aim.paths:
            for p in aim.paths + ["/dev/watchdog"]:
                args += ["-P", p]
        how = aim.inject or f"error={self.error}"
        args += ["-e", f"inject={aim.call}:{how}:when={self.when}"]
        for call, how, when in self.also:
            args += ["-e", f"inject={call}:{how}:when={when}"]
        if aim.call != "ioctl":
            # A driver that takes the timeout requests.
            args += ["-e", "inject=ioctl:retval=0"]
        return args


def plan(baseline, long_sweep=False, only=None):
    calls, main = baseline.calls, baseline.main
    cases, skipped = [], []
    for aim in AIMS:
        occ = occurrences(aim, calls, main)
        if not occ:
            skipped.append((aim.name, "no such call in the traced run"))
            continue
        # Bounded: the main errors, first and from cycle 3 on. Long: every
        # error at those and the middle of cycle 3, the first error at
        # every occurrence within cycle 3.
        errors = aim.errors if long_sweep else aim.errors[:aim.ci_errors]
        for e, err in enumerate(errors):
            for label, when, kind in occ:
                if kind == "every" and not (long_sweep and e == 0):
                    continue
                if kind == "mid" and not long_sweep:
                    continue
                if when.endswith("+") and err in aim.no_persist:
                    skipped.append((f"{aim.name} / {err} / {label}", aim.no_persist[err]))
                    continue
                case = Case(aim, err, label, when)
                case.also = [(call, how, f"{count_before_cycle(calls, main, call, aim.from_cycle or 3)}+")
                             for call, how in aim.also]
                if only and not re.search(only, case.key):
                    continue
                cases.append(case)
    return cases, skipped


# ----- the invariants


def judge(case):
    run, aim, err = case.run, case.aim, case.error
    b, notes = case.breaches, case.notes
    calls, main = run.calls, run.main
    injected = [c for c in calls if c.injected and c.name == aim.call]
    if not injected:
        b.append("aim missed: nothing injected")
    mine = [c for c in calls if c.pid == main and c.name]
    complete = not aim.paths
    texts = run.logs
    if complete:
        # The lines the daemon tried to send, delivered or not.
        attempted = [c.string() for c in mine if c.name == "sendto"]
        attempted = [re.sub(r"^<\d+>\w{3} [ \d]\d \d\d:\d\d:\d\d zv_watchd: ", "", a or "")
                     for a in attempted]
        delivered = [a for a, c in zip(attempted, [c for c in mine if c.name == "sendto"])
                     if not c.error]
    else:
        attempted = delivered = texts
    armed = any(OPENED == t for t in attempted) or any(
        c.name == "openat" and "/dev/watchdog" in c.args and c.ret not in (None, "-1")
        for c in mine)
    crashed = [c for c in calls if c.exit and "killed" in c.exit and c.pid == main
               and not (c.exit == "killed by SIGTERM" and not armed)]
    if crashed:
        b.append(f"crashed: {crashed[0].exit}")
    early_exit = aim.name == "control socket"
    if early_exit:
        if run.status != "exited 1":
            b.append(f"ended {run.status}, not exit 1")
        for pattern in aim.expect.get("*", []):
            pattern = pattern.format(err=re.escape(strerror(err)))
            if not any(re.search(pattern, t) for t in attempted) and not (
                    case.persistent and _log_socket_failed(mine)):
                b.append(f"no line like {pattern!r}")
        case.outcome = f"exit 1: \"Can not open wireless control socket: {strerror(err)}\""
        return
    if run.signal_time is None:
        b.append(f"ended by itself before the stop: {run.status}")
    elif armed and run.status != "exited 0":
        b.append(f"stop: ended {run.status}, not exit 0")
    elif not armed and run.status not in ("signaled 15", "exited 0"):
        b.append(f"stop without a watchdog: ended {run.status}")

    # Feeds, from the trace (every case traces the watchdog's calls).
    writes = [c for c in mine if c.name == "write" and "/dev/watchdog" in (c.fd_path() or "")]
    feeds = [c for c in writes if c.string() == "\\0"]
    if armed and run.signal_time is not None:
        stop_t = _clock(run.signal_time)
        before = [c for c in feeds if c.time < stop_t]
        reaped = [c for c in mine if c.name == "wait4" and c.child_pid()]
        children_ended = max(len(reaped), len(run.actions)) + 1
        gaps = [(b2.time - a.time) for a, b2 in zip(before, before[1:])]
        if gaps:
            worst = max(gaps)
            if worst > TICK + CYCLE_BUDGET:
                b.append(f"feed gap {worst:.2f} s > tick + check cycle")
            short = sum(1 for g in gaps if g < TICK / 2)
            if short > children_ended:
                b.append(f"busy loop: {short} feeds less than half a tick apart")
        if before:
            span = before[-1].time - before[0].time
            if len(before) > span / TICK + children_ended + 3:
                b.append(f"busy loop: {len(before)} feeds in {span:.1f} s")
        if run.cpu is not None and run.window and run.cpu > 0.25 * run.window + 0.2:
            b.append(f"CPU {run.cpu:.2f} s in {run.window:.1f} s")
        # The stop.
        if not any(STOPPING == t for t in attempted) and not _log_lost(case, mine):
            b.append("stop: no 'Stopping watchdog timer'")
        vs = [c for c in writes if c.string() == "V"]
        if len(vs) != 1 or writes[-1] is not vs[-1]:
            b.append(f"stop: {len(vs)} 'V' writes, last write {writes[-1].string() if writes else None}")
        if vs and not vs[-1].error:
            fifo = [e.byte for e in run.feeds]
            if fifo.count(b"V") != 1 or fifo[-1:] != [b"V"]:
                b.append("stop: the device did not get one 'V' as its last byte")
        elif not (aim.call == "write" and case.persistent):
            b.append("stop: the 'V' did not reach the device")
        # The daemon knows of the signal once it finds it pending or takes it
        # (the trace shows both); a fork begun before that was already under
        # way when the signal came. Counted from the host's clock at the kill,
        # or from the scripts that ran, a fork in flight would pass for a late one.
        knew = next((c.time for c in calls if c.pid == main and c.time >= stop_t and (
            (c.signal and "SIGTERM" in c.signal) or
            (c.name == "rt_sigpending" and "TERM" in c.args))), None)
        started_after = [c for c in mine if c.name in ("clone", "fork", "vfork")
                         and c.time >= stop_t and (knew is None or c.time > knew)]
        if started_after:
            b.append("stop: a child started after the signal")
    # Children: every script that ran is logged as returned, once.
    returned = [int(m.group(1)) for m in (CHILD_RETURNED.match(t or "") for t in attempted) if m]
    # Twice on the wire is a breach; a line tried again on a new connection
    # after a failed send is not.
    sent = delivered if complete else attempted
    once = [int(m.group(1)) for m in (CHILD_RETURNED.match(t or "") for t in sent) if m]
    doubles = {p for p in once if once.count(p) > 1}
    if doubles:
        b.append(f"children logged more than once: {sorted(doubles)}")
    stopped_early = run.signal_time is None
    if not stopped_early:
        missing = [pid for _, _, pid in run.actions if pid not in returned]
        if missing and not _log_lost(case, mine):
            b.append(f"children never logged as returned: {missing}")
        if complete:
            forked = [c.child_pid() for c in mine if c.name == "clone" and c.child_pid()]
            unreaped = [p for p in forked if p not in returned]
            if unreaped and not _log_lost(case, mine):
                b.append(f"forked children never logged as returned: {unreaped}")
    # Descriptors.
    fds = run.fds.get("end")
    if "close" not in aim.waive and fds is not None:
        extra = {fd: t for fd, t in fds.items()
                 if not (t.startswith("socket:") or t == "/dev/watchdog")}
        sockets = [t for t in fds.values() if t.startswith("socket:")]
        if extra or len(sockets) > 2 or list(fds.values()).count("/dev/watchdog") > 1:
            b.append(f"descriptors not back at baseline: {sorted(fds.values())}")
    elif fds is None and run.signal_time is not None:
        notes.append("descriptors not sampled (never seen in a pause)")
    # The messages named for the failure.
    for pattern in aim.expect.get("*", []) + aim.expect.get(err, []):
        pattern = pattern.format(err=re.escape(strerror(err)))
        if not any(re.search(pattern, t or "") for t in attempted) and not _log_lost(case, mine):
            b.append(f"no line like {pattern!r}")
    # The emergency: the board is reset one way or another.
    emergencies = [i for i, t in enumerate(attempted) if t == LOAD]
    if emergencies and armed:
        ioctl_fail = [c for c in mine if c.name == "ioctl" and "[1]" in c.args and c.error]
        reboot = [a for a in run.actions if a[0] == "/sbin/reboot"]
        if ioctl_fail and not reboot:
            b.append("critical load: the 1-second timeout was refused and no /sbin/reboot")
    case.outcome = describe(case, attempted, armed)


def _log_socket_failed(mine):
    return any(c.name == "socket" and "AF_UNIX" in c.args and c.error for c in mine)


def _log_lost(case, mine):
    """Lines may be lost when the log connection is what fails."""
    return case.aim.call in ("sendto", "connect", "socket") and case.aim.name != "control socket"


def _clock(wall):
    return wall     # strace -ttt: seconds since the epoch, as time.time()


INTERESTING = re.compile(r"^(Unable|unable|Can not|Critical|zarvik config)")


def describe(case, attempted, armed):
    run = case.run
    parts = []
    if not armed:
        parts.append("runs without the watchdog")
    lines = []
    for t in attempted:
        if t and re.match(r"^(Unable|unable|Can not)", t) and t not in lines:
            lines.append(t)
    parts += [f'"{t}"' for t in lines[:2]]
    reboot = [a for a in run.actions if a[0] == "/sbin/reboot"]
    if reboot:
        parts.append("/sbin/reboot started")
    cron = [a for a in run.actions if a[0] == "/etc/init.d/cron"]
    if not cron:
        parts.append("no cron restart")
    reloads = sum(1 for t in attempted if t == RELOAD)
    if reloads != 2 and not _log_lost(case, []):
        parts.append(f"{reloads} reload{'s' if reloads != 1 else ''} logged")
    if not case.aim.paths:
        # Settings on: every cycle reads the route; a failed load turns them off.
        mine = [c for c in run.calls if c.pid == run.main and c.name == "openat"]
        route = {c.cycle for c in mine if "/proc/net/route" in c.args}
        cycles = {c.cycle for c in mine if "/proc/loadavg" in c.args}
        off = sorted(k for k in cycles if k not in route)
        if off and route:
            parts.append(f"settings off in cycle{'s' if len(off) > 1 else ''} "
                         f"{off[0]}{'-' + str(off[-1]) if len(off) > 1 else ''} (failed load)")
        elif off:
            parts.append("settings never on")
    if run.status and run.status != "exited 0":
        parts.append(run.status)
    return "; ".join(parts) if parts else "as without the failure"


# ----- running


def baseline_run():
    """The scenario traced with no failure but the one every case injects (a
    driver that takes the timeout requests): the occurrences to aim at."""
    return Run(["-e", "inject=ioctl:retval=0"]).go()


def run_case(case):
    try:
        case.run = Run(case.strace_args(), follow=case.aim.follow,
                       log_may_fail=_log_lost(case, [])).go()
        judge(case)
    except Exception as exc:   # a harness failure is a failed case, not a crash of the sweep
        case.breaches.append(f"harness: {type(exc).__name__}: {exc}")
    return case


def write_table(path, cases, skipped, meta):
    lines = ["# The kernel says no: results of the sweep", "",
             "Generated by `tests/sweep/sweep.py run` (" + meta + "). Do not edit by hand.",
             "",
             "Each row fails one system call of the daemon (the 100 ms build, in the sandbox of "
             "tests/system) with one error, at the occurrence named, and checks the invariants "
             "listed in tests/sweep/sweep.py. Occurrences are counted as strace counts them "
             "(per call, among the calls that pass the path filter); cycle 3 reloads the "
             "settings, restarts crond and meets the emergency.", "",
             "| call site | call | error | occurrence | outcome | invariants |",
             "|---|---|---|---|---|---|"]
    for c in cases:
        verdict = "held" if not c.breaches else "BROKEN: " + "; ".join(c.breaches)
        when = c.label
        lines.append(f"| {c.aim.name} | `{c.aim.call}` | {c.error} | {when} | {c.outcome} | "
                     f"{verdict} |")
    lines += ["", "## Not injected", "", "| case | why |", "|---|---|"]
    for what, why in skipped:
        lines.append(f"| {what} | {why} |")
    for what, why in NOT_SWEPT:
        lines.append(f"| {what} | {why} |")
    lines += ["", "## Waived checks", ""]
    for key, why in WAIVERS.items():
        lines.append(f"- {key}: {why}")
    with open(path, "w") as f:
        f.write("\n".join(lines) + "\n")


def main(argv=None):
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    sub = ap.add_subparsers(dest="cmd", required=True)
    lp = sub.add_parser("list")
    lp.add_argument("--write")
    cp = sub.add_parser("check-list")
    cp.add_argument("file")
    rp = sub.add_parser("run")
    rp.add_argument("--long", action="store_true")
    rp.add_argument("--jobs", type=int, default=int(os.environ.get("ZV_SWEEP_JOBS", "3")))
    rp.add_argument("--table")
    rp.add_argument("--only")
    rp.add_argument("--label", default="sweep")
    args = ap.parse_args(argv)

    if args.cmd in ("list", "check-list"):
        return list_sites(args)
    t0 = time.monotonic()
    base = baseline_run()
    cases, skipped = plan(base, long_sweep=args.long, only=args.only)
    print(f"{len(cases)} cases, {args.jobs} at a time", flush=True)
    done = 0
    lock = threading.Lock()

    def one(case):
        nonlocal done
        run_case(case)
        with lock:
            done += 1
            mark = "ok " if not case.breaches else "BROKEN"
            print(f"[{done}/{len(cases)}] {mark} {case.key} (when={case.when}): "
                  f"{case.outcome} {'; '.join(case.breaches)}", flush=True)
        return case
    with ThreadPoolExecutor(max_workers=args.jobs) as pool:
        list(pool.map(one, cases))
    took = time.monotonic() - t0
    broken = [c for c in cases if c.breaches]
    if args.table:
        meta = (f"{'long' if args.long else 'bounded'} sweep, {len(cases)} cases, "
                f"{time.strftime('%Y-%m-%d', time.gmtime())}")
        write_table(args.table, cases, skipped, meta)
    print(f"sweep took {took:.0f} s")
    for c in broken:
        print(f"BROKEN {c.key} (when={c.when}): {'; '.join(c.breaches)}")
    print(f"{args.label}: {len(cases) - len(broken)} passed, {len(broken)} failed")
    return 1 if broken else 0


LIST_HEAD = """\
# Every system call the daemon makes, by phase: generated by
# `tests/sweep/sweep.py list --write tests/sweep/syscalls.txt` from a run of
# the sweep's scenario under strace -f (the 100 ms build, glibc, x86_64).
# Columns: phase, call, what it acts on. The C library's start before main
# is left out. ctest sweep_syscalls fails on a call that is not listed here.
"""


def list_sites(args):
    base = Run(["-f"]).go()
    found = [s for s in strace_log.sites(base.calls) if s[0] != "loader"]
    text = LIST_HEAD + "".join("\t".join(s) + "\n" for s in found)
    if args.cmd == "list":
        if args.write:
            with open(args.write, "w") as f:
                f.write(text)
        else:
            sys.stdout.write(text)
        return 0
    with open(args.file) as f:
        kept = {tuple(line.rstrip("\n").split("\t")) for line in f
                if line.strip() and not line.startswith("#")}
    new = [s for s in found if s not in kept]
    gone = [s for s in kept if s not in set(found)]
    for s in gone:
        print("listed, not seen in this run (a path that depends on timing?):", "\t".join(s))
    for s in new:
        print("NEW CALL:", "\t".join(s))
    print(f"sweep_syscalls: {0 if new else 1} passed, {1 if new else 0} failed")
    return 1 if new else 0


if __name__ == "__main__":
    sys.exit(main())
