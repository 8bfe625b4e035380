"""Reading an strace log (-tt -y, with or without -f) into calls, and sorting
the daemon's calls into the phases of its life: the C library's start before
main, start-up, ticks, check cycles, reaping, the stop, and a child between
its fork and its exec."""

import re

# "[pid] seconds-since-the-epoch call(...)" (-ttt), or "[pid] hh:mm:ss.us ..." (-tt).
_LINE = re.compile(r"^(?:(\d+)\s+)?(?:(\d{9,}\.\d+)|(\d\d):(\d\d):(\d\d(?:\.\d+)?)) (.*)$")
_CALL = re.compile(r"^([a-z_0-9]+)\((.*)$")
_RESUMED = re.compile(r"^<\.\.\. ([a-z_0-9]+) resumed>(.*)$")
_RESULT = re.compile(r"^(-?\w+|\?)(?:<[^>]*>)?(?: ([A-Z][A-Z0-9_]+) \([^)]*\))?(.*)$")
_EQUALS = re.compile(r"\)\s+= ")
_FD_PATH = re.compile(r"\d+<([^>]*)>")
_STRING = re.compile(r'"((?:[^"\\]|\\.)*)"')

PHASES = ("loader", "start-up", "tick", "cycle", "reap", "stop", "child")


class Call:
    __slots__ = ("pid", "time", "name", "args", "ret", "error", "injected", "signal", "exit",
                 "phase", "cycle", "index")

    def __init__(self, pid, time_, name, args="", ret=None, error=None, injected=False,
                 signal=None, exit=None):
        self.pid, self.time, self.name, self.args = pid, time_, name, args
        self.ret, self.error, self.injected = ret, error, injected
        self.signal, self.exit = signal, exit
        self.phase = self.cycle = self.index = None

    def __repr__(self):
        if self.signal:
            return f"{self.pid} --- {self.signal}"
        if self.exit:
            return f"{self.pid} +++ {self.exit}"
        return f"{self.pid} {self.name}({self.args}) = {self.ret} {self.error or ''}"

    def paths(self):
        """The paths among the arguments: descriptors' (as -y shows them) and strings."""
        out = _FD_PATH.findall(self.args)
        out += [s for s in _STRING.findall(self.args) if s.startswith("/")]
        return out

    def string(self):
        m = _STRING.search(self.args)
        return m.group(1) if m else None

    def fd_path(self):
        m = _FD_PATH.search(self.args)
        return m.group(1) if m else None

    def child_pid(self):
        """The pid a clone/fork/wait4 returned, else None."""
        try:
            value = int(self.ret)
        except (TypeError, ValueError):
            return None
        return value if value > 0 else None


def _seconds(h, m, s):
    return int(h) * 3600 + int(m) * 60 + float(s)


def parse(text):
    """[Call] in the order of the log; a call split by another process's
    (<unfinished ...> ... <... resumed>) is joined and placed where it began."""
    calls, pending = [], {}
    for line in text.splitlines():
        m = _LINE.match(line)
        if not m:
            continue
        pid = int(m.group(1)) if m.group(1) else 0
        t = float(m.group(2)) if m.group(2) else _seconds(m.group(3), m.group(4), m.group(5))
        body = m.group(6)
        if body.startswith("--- "):
            sig = body[4:].split(" ", 1)[0]
            calls.append(Call(pid, t, "", signal=sig))
            continue
        if body.startswith("+++ "):
            calls.append(Call(pid, t, "", exit=body[4:].rstrip(" +")))
            continue
        resumed = _RESUMED.match(body)
        if resumed:
            call = pending.pop(pid, None)
            if call is None:
                continue
            rest = resumed.group(2)
            call.args = (call.args + rest)
        else:
            cm = _CALL.match(body)
            if not cm:
                continue
            call = Call(pid, t, cm.group(1), cm.group(2))
            calls.append(call)
            if call.args.endswith(" <unfinished ...>"):
                call.args = call.args[:-len(" <unfinished ...>")]
                pending[pid] = call
                continue
        ends = list(_EQUALS.finditer(call.args))
        if not ends:
            call.args = call.args.rsplit(")", 1)[0]
            call.ret = "?"
            continue
        cut = ends[-1]
        result = call.args[cut.end():]
        call.args = call.args[:cut.start()]
        rm = _RESULT.match(result)
        if rm:
            call.ret, call.error = rm.group(1), rm.group(2)
        call.injected = "(INJECTED)" in result
    return calls


def normalize(path):
    path = re.sub(r"/proc/\d+/", "/proc/N/", path)
    path = re.sub(r"^socket:\[\d+\]$", "socket", path)
    return path


def daemon_pid(calls):
    for c in calls:
        if c.name == "execve" and "/zv/zv_watchd" in c.args:
            return c.pid
    return calls[0].pid if calls else None


def obj(call):
    """What a call acts on, stated so that it is the same in every run."""
    name, args = call.name, call.args
    if name == "socket":
        return args.split(",", 1)[0]
    if name in ("connect", "sendto", "recvfrom", "send"):
        if name == "sendto":
            text = call.string() or ""
            text = re.sub(r"^<\d+>\w{3} [ \d]\d \d\d:\d\d:\d\d zv_watchd: ", "", text)
            text = re.sub(r"\d+", "N", text)
            return "log: " + text
        return "log socket"
    if name == "ioctl":
        parts = [p.strip() for p in args.split(",")]
        return " ".join([normalize(call.fd_path() or "?")] + parts[1:])
    if name == "write":
        return f"{normalize(call.fd_path() or '?')} {call.string()!s}"
    if name == "openat":
        parts = [p.strip() for p in args.split(",")]
        s = call.string() or "?"
        if not s.startswith("/"):
            base = normalize(call.fd_path() or "")
            s = base + "/" + re.sub(r"^\d+/", "N/", s)
        return normalize(s)
    if name in ("newfstatat", "fstat", "stat", "lstat", "statx"):
        s = call.string()
        if s:
            return normalize(s)
        return normalize(call.fd_path() or "?")
    if name in ("read", "close", "getdents64", "lseek", "pread64"):
        return normalize(call.fd_path() or "?")
    if name in ("wait4", "waitid"):
        return "a child ended" if call.child_pid() else "none ended"
    if name in ("rt_sigaction",):
        return args.split(",", 1)[0]
    if name in ("rt_sigprocmask",):
        return args.split(",", 1)[0]
    if name == "execve":
        return call.string() or "?"
    if name in ("mmap",):
        return "anonymous" if "MAP_ANONYMOUS" in args else normalize(call.fd_path() or "file")
    return ""


def classify(calls):
    """Sets phase and cycle (the number of check cycles begun) of each call;
    returns the daemon's pid."""
    main = daemon_pid(calls)
    started = fed = stopping = False
    cycle = 0
    in_cycle = False
    children = {}       # pid -> True while between fork and exec
    reap_next = False
    for i, c in enumerate(calls):
        c.index = i
        if c.pid != main:
            if c.pid not in children:
                children[c.pid] = True
            c.cycle = cycle
            c.phase = "child" if children[c.pid] else None
            if c.name == "execve":
                children[c.pid] = False
            continue
        c.cycle = cycle
        if c.signal:
            if c.signal != "SIGCHLD":
                stopping = True
            c.phase = "stop" if stopping else "reap"
            continue
        if not started and c.name == "socket":
            started = True
        # A stop signal that came while the loop worked is found pending, and
        # never delivered: the stop then begins with its line.
        if c.name == "sendto" and "Stopping watchdog timer" in c.args:
            stopping = True
        if c.name == "openat" and obj(c) == "/proc/loadavg":
            cycle += 1
            c.cycle = cycle
            in_cycle = True
        if stopping:
            c.phase = "stop"
        elif not started:
            c.phase = "loader"
        elif c.name in ("wait4",) and c.child_pid():
            c.phase = "reap"
            reap_next = True
            continue
        elif reap_next and c.name in ("sendto", "socket", "connect") and \
                "Child returned" in c.args:
            c.phase = "reap"
            continue
        elif c.name == "rt_sigreturn":
            c.phase = "reap"
        elif not fed:
            c.phase = "start-up"
        elif in_cycle:
            c.phase = "cycle"
        else:
            c.phase = "tick"
        if c.name == "write" and "/dev/watchdog" in (c.fd_path() or ""):
            fed = True
            in_cycle = False
        reap_next = False
    return main


def sites(calls):
    """[(phase, call, object)] of every call made, each once, in the order of
    PHASES and then of first appearance."""
    seen = {}
    for c in calls:
        if not c.name or c.phase is None:
            continue
        o = obj(c)
        if c.phase == "child" and c.name == "rt_sigaction":
            o = "every signal"
        key = (c.phase, c.name, o)
        seen.setdefault(key, len(seen))
    return sorted(seen, key=lambda k: (PHASES.index(k[0]), seen[k]))
