"""One emulated guest: starts qemu, captures its serial ports and QMP events
on the host's clock, and kills it at a hard deadline. Shared by the board
harness, the router's tour and its fault campaign.

Every time is in seconds since qemu was started (host monotonic clock), so
the lines of every port, the QMP events and the device's feeds share one
time line, across any number of guest resets.

    vm = VM(rundir, args, serials=("console", "syslog"), console=0,
            deadline=600, no_reboot=False, feeds=True, feeds_after=8,
            qemu="qemu-system-mips")
    vm.start()                 prints the emulator's version line, starts qemu
                               and the readers
    vm.now()                   seconds since the start
    vm.lines(name, after=0)    [(t, text)] of a serial port, in order
    vm.wait_line(name, text, after, timeout)     t of the first line holding
                               text at or after `after`, else None
    vm.events                  [(t, name, data)]: every QMP event
    vm.wait_event(name, after, timeout)          t, or None
    vm.qmp(command, **arguments)                 sends a QMP command (the
                               answer is not waited for), e.g. "system_reset"
    vm.boots()                 [t]: 0 and the time of each guest RESET
    vm.feeds()                 [t]: the device's feeds (keepalive writes to
                               the i6300esb, from QEMU's trace), if feeds=True
    vm.sh(command, timeout)    (status, output) of a command on the console's
                               shell; vm.wait_console(timeout) presses Enter
                               until that shell answers; vm.send(text) types
                               text without waiting (a command that never
                               returns)
    vm.alive(), vm.wait(timeout), vm.kill(), vm.stop()   (stop: power off
                               through the console when there is one, else kill)
    vm.killed                  True when the deadline killed it

args are qemu's own arguments for the machine (kernel, memory, network...);
VM adds -serial for each name in `serials` (ttyS0 first), a -qmp socket,
-no-reboot when asked, and the trace of the device's feeds. Each port is
kept in rundir: NAME.txt as the guest wrote it, NAME.log as lines with their
host time and a mark at each boot. The port numbered `console` is a Unix
socket (rundir/NAME.sock), so that a shell on it can be driven; the others
are files that qemu writes and this module follows. QMP events go to
rundir/qmp.log.

The feeds come from QEMU's log trace backend: with -msg timestamp=on and
the event memory_region_ops_write on, every guest write to a device's
registers is a line "PID@SEC.USEC:memory_region_ops_write ... addr
0x1000000c value 0x100 size 2 name 'i6300esb'" (wall clock; the address is
the absolute one); the driver's keepalive is that write of 0x100 to the
reload register at offset 0xc (after the unlock writes 0x80, 0x86). The
event is switched on through QMP `feeds_after` seconds after the start and
after each RESET, but never before the boot's kernel has printed its "CPU
frequency" line, and off at each RESET: early in a boot the Malta kernel
times its clock against the RTC, about a million register writes (130 MB of
trace) in two seconds. It polls for the RTC's update flag, a window of
244 us a second; traced, the poll is slow enough to miss that window again
and again (a boot seen taking 16 s), so the trace waits for the kernel to
say it is done. The trace (rundir/trace.txt) is read as it grows;
only the feeds are kept, in feeds.txt. What has been read of the trace is
given back to the file system every 16 MB (a hole punched in the file,
which keeps growing in size but not on disk: `du`, not `ls`), so that a run
of hours stays small on disk. QMP events carry QEMU's own wall
clock time stamp, which is used for their time.
"""

import bisect
import ctypes
import json
import os
import re
import socket
import subprocess
import threading
import time

FEED_RE = re.compile(r"^\d+@(\d+)\.(\d+):memory_region_ops_write .* addr 0x[0-9a-f]*c value 0x100 size \d+ name 'i6300esb'")
TRACE_EVENT = "memory_region_ops_write"
TRACE_KEEP = 16 << 20      # bytes of the trace read before they are given back to the file system
_FALLOC_PUNCH = 0x01 | 0x02    # FALLOC_FL_KEEP_SIZE | FALLOC_FL_PUNCH_HOLE


def punch(path, length):
    """Frees the disk blocks of the first `length` bytes of a file that
    another process goes on writing (its size and offsets unchanged, the
    range reading as zeros); False where the file system cannot."""
    libc = ctypes.CDLL(None, use_errno=True)
    libc.fallocate.argtypes = [ctypes.c_int, ctypes.c_int, ctypes.c_int64, ctypes.c_int64]
    fd = os.open(path, os.O_WRONLY)
    try:
        return libc.fallocate(fd, _FALLOC_PUNCH, 0, length) == 0
    finally:
        os.close(fd)


def qemu_version(binary="qemu-system-mips"):
    """The first line of `binary --version`."""
    r = subprocess.run([binary, "--version"], capture_output=True, text=True, check=True)
    return r.stdout.splitlines()[0].strip()


class VM:
    def __init__(self, rundir, args, serials=("console",), console=None, deadline=None,
                 no_reboot=False, feeds=False, feeds_after=8.0, qemu="qemu-system-mips", say=print):
        self.rundir = rundir
        self.args = list(args)
        self.serials = list(serials)
        self.console = console
        self.deadline = deadline
        self.no_reboot = no_reboot
        self.want_feeds = feeds
        self.feeds_after = feeds_after
        self._tracing = False
        self._boot_at = 0.0
        self.qemu = qemu
        self.say = say
        self.proc = None
        self.t0 = None
        self.wall0 = None
        self.killed = False
        self.events = []
        self._lines = {n: [] for n in self.serials}
        self._feeds = []
        self._buf = ""             # the console as read, for sh()
        self._seq = 0
        self._sh_lock = threading.Lock()      # one command on the console at a time
        self._con = None
        self._qmp = None
        self._lock = threading.Lock()
        self._done = threading.Event()
        self._logs = {}
        self._threads = []

    def path(self, name):
        return os.path.join(self.rundir, name)

    def command(self):
        cmd = [self.qemu] + self.args
        for i, name in enumerate(self.serials):
            if i == self.console:
                cmd += ["-chardev", f"socket,id=con,path={self.path(name + '.sock')},server=on,wait=off",
                        "-serial", "chardev:con"]
            else:
                cmd += ["-serial", "file:" + self.path(name + ".txt")]
        cmd += ["-qmp", f"unix:{self.path('qmp.sock')},server=on,wait=off"]
        if self.want_feeds:
            cmd += ["-msg", "timestamp=on", "-trace", f"file={self.path('trace.txt')}"]
        if self.no_reboot:
            cmd.append("-no-reboot")
        return cmd

    # --- running ---
    def start(self):
        os.makedirs(self.rundir, exist_ok=True)
        self.say(f"emulator: {qemu_version(self.qemu)}")
        for name in self.serials:
            open(self.path(name + ".txt"), "w").close()
            self._logs[name] = open(self.path(name + ".log"), "w")
        if self.want_feeds:
            open(self.path("trace.txt"), "w").close()
            self._logs["feeds"] = open(self.path("feeds.txt"), "w")
        self._logs["qmp"] = open(self.path("qmp.log"), "w")
        with open(self.path("qemu.cmd"), "w") as f:
            f.write(" ".join(self.command()) + "\n")
        self.t0 = time.monotonic()
        self.wall0 = time.time()
        self.proc = subprocess.Popen(self.command(), stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                     stderr=open(self.path("qemu.stderr"), "w"))
        threads = [self._read_qmp, self._keep_deadline]
        for i, name in enumerate(self.serials):
            if i == self.console:
                self._con = self._connect(self.path(name + ".sock"))
                threads.append(lambda n=name: self._read_socket(n))
            else:
                threads.append(lambda n=name: self._follow(self.path(n + ".txt"), lambda t, raw, n=n: self._add(n, t, raw)))
        if self.want_feeds:
            threads += [lambda: self._follow(self.path("trace.txt"), self._trace_line, punch_every=TRACE_KEEP),
                        self._switch_trace]
        self._threads = [threading.Thread(target=target, daemon=True) for target in threads]
        for t in self._threads:
            t.start()

    def now(self):
        return time.monotonic() - self.t0

    def alive(self):
        return self.proc is not None and self.proc.poll() is None

    def wait(self, timeout=None):
        """The exit status of qemu, or None if it is still running."""
        try:
            return self.proc.wait(timeout)
        except subprocess.TimeoutExpired:
            return None

    def kill(self):
        if self.alive():
            self.proc.kill()
        self.proc.wait()
        self._finish()

    def stop(self, timeout=20):
        if self.alive() and self._con is not None:
            try:
                self._con.sendall(b"\npoweroff\n")
                self.proc.wait(timeout)
            except (OSError, subprocess.TimeoutExpired):
                pass
        self.kill()

    def _finish(self):
        # qemu has ended: each reader takes in the rest of its file or socket
        # and returns (the followers at the end of their file once this is
        # set, the sockets at their end). Whatever the judge reads after this
        # is complete, however far behind a reader was on a busy machine.
        self._done.set()
        for t in self._threads:
            t.join(timeout=120)
            if t.is_alive():
                self.say(f"emulator: a reader of {self.rundir} did not finish")
        with self._lock:
            for f in self._logs.values():
                f.flush()

    def _keep_deadline(self):
        if self.deadline is None:
            return
        while not self._done.wait(0.2):
            if self.now() > self.deadline and self.alive():
                self.killed = True
                self._log_mark(f"---- hard deadline of {self.deadline} s: qemu killed ----")
                self.proc.kill()
                return

    def _connect(self, path):
        for _ in range(400):
            s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
            try:
                s.connect(path)
                return s
            except OSError:
                s.close()
                if self.proc.poll() is not None:
                    break
                time.sleep(0.05)
        raise RuntimeError(f"qemu did not open {path} (see {self.path('qemu.stderr')})")

    # --- serial ports ---
    def _add(self, name, t, raw):
        text = raw.decode(errors="replace").strip("\r\n\0 ")
        if not text:
            return
        with self._lock:
            self._lines[name].append((t, text))
            self._logs[name].write(f"[{t:8.2f}] {text}\n")
            self._logs[name].flush()

    def _log_mark(self, text):
        with self._lock:
            for name in self.serials:
                self._logs[name].write(f"{text}\n")
                self._logs[name].flush()

    def _follow(self, path, on_line, punch_every=None):
        """Follows a file that qemu writes; on_line(t, raw line). With
        punch_every, the part read is given back to the file system each
        time that many more bytes have been read."""
        pending = b""
        punched = 0
        with open(path, "rb") as f:
            while True:
                chunk = f.read(1 << 20)
                if chunk:
                    t = self.now()
                    if punch_every and f.tell() - punched >= punch_every:
                        if punch(path, f.tell()):
                            punched = f.tell()
                        else:
                            punch_every = None
                            self.say(f"emulator: cannot free the trace's blocks as it is read ({path})")
                    pending += chunk
                    *done, pending = pending.split(b"\n")
                    for raw in done:
                        on_line(t, raw)
                elif self._done.is_set():
                    return
                else:
                    time.sleep(0.02)

    def _read_socket(self, name):
        pending = b""
        with open(self.path(name + ".txt"), "wb") as out:
            while True:
                try:
                    data = self._con.recv(4096)
                except OSError:
                    return
                if not data:
                    return
                t = self.now()
                out.write(data)
                out.flush()
                with self._lock:
                    self._buf += data.decode(errors="replace")
                pending += data
                *done, pending = pending.split(b"\n")
                for raw in done:
                    self._add(name, t, raw)

    def lines(self, name, after=0.0):
        # The lines come in the order of their times: a run of hours is not
        # walked from its start by every wait.
        with self._lock:
            xs = self._lines[name]
            return xs[bisect.bisect_left(xs, (after,)):]

    def wait_line(self, name, text, after=0.0, timeout=0.0):
        end = time.monotonic() + timeout
        while True:
            for t, s in self.lines(name, after):
                if text in s:
                    return t
            if time.monotonic() >= end or not self.alive():
                return None
            time.sleep(0.1)

    # --- QMP ---
    def _read_qmp(self):
        try:
            s = self._connect(self.path("qmp.sock"))
        except RuntimeError:
            return
        with s:
            f = s.makefile("rw")
            try:
                f.readline()
                f.write('{"execute": "qmp_capabilities"}\n')
                f.flush()
                self._qmp = s
                for line in f:
                    try:
                        msg = json.loads(line)
                    except ValueError:
                        continue
                    if "event" not in msg:
                        continue
                    name, data = msg["event"], msg.get("data", {})
                    if name == "RESET":
                        self._boot_at = self.now()
                        if self._tracing:
                            self._set_trace(False)
                    t = self.now()
                    stamp = msg.get("timestamp", {})
                    if "seconds" in stamp:
                        t = stamp["seconds"] + stamp.get("microseconds", 0) / 1e6 - self.wall0
                    with self._lock:
                        self.events.append((t, name, data))
                        self._logs["qmp"].write(f"[{t:8.2f}] {name} {json.dumps(data)}\n")
                        self._logs["qmp"].flush()
                    if name == "RESET":
                        n = sum(1 for e in self.events if e[1] == "RESET")
                        self._log_mark(f"---- [{t:8.2f}] RESET {n} ({data.get('reason')}): boot {n + 1} ----")
            except OSError:
                return

    def qmp(self, command, **arguments):
        msg = {"execute": command}
        if arguments:
            msg["arguments"] = arguments
        with self._lock:
            if self._qmp is None:
                raise RuntimeError("QMP is not connected")
            self._qmp.sendall((json.dumps(msg) + "\n").encode())

    def wait_event(self, name, after=0.0, timeout=0.0):
        end = time.monotonic() + timeout
        while True:
            with self._lock:
                for t, e, _ in self.events:
                    if e == name and t >= after:
                        return t
            if time.monotonic() >= end or not self.alive():
                return None
            time.sleep(0.05)

    def boots(self):
        with self._lock:
            return [0.0] + [t for t, e, _ in self.events if e == "RESET"]

    # --- the device's feeds ---
    def _trace_line(self, _t, raw):
        m = FEED_RE.match(raw.decode(errors="replace"))
        if m:
            t = int(m.group(1)) + int(m.group(2)) / 1e6 - self.wall0
            with self._lock:
                bisect.insort(self._feeds, t)
                self._logs["feeds"].write(f"{t:.3f}\n")
                self._logs["feeds"].flush()

    def _set_trace(self, on):
        self._tracing = on
        try:
            self.qmp("trace-event-set-state", name=TRACE_EVENT, enable=on)
        except (RuntimeError, OSError):
            pass

    def _switch_trace(self):
        while not self._done.wait(0.2):
            if not self._tracing and self._qmp is not None and self.now() - self._boot_at >= self.feeds_after \
                    and self._clock_timed():
                self._set_trace(True)

    def _clock_timed(self):
        """The kernel of the current boot has timed its clock against the
        RTC: its "CPU frequency" line on the kernel's console (ttyS0)."""
        boot_at = self._boot_at
        return any("CPU frequency" in text for _, text in self.lines(self.serials[0], boot_at))

    def feeds(self, after=0.0):
        with self._lock:
            return self._feeds[bisect.bisect_left(self._feeds, after):]

    # --- the console's shell ---
    def sh(self, command, timeout=30):
        """Runs a command on the console's shell; (exit status, output).
        Threads take turns: one command at a time."""
        with self._sh_lock:
            return self._sh(command, timeout)

    def _sh(self, command, timeout):
        self._seq += 1
        begin, mark = f"@@{self._seq}<", f"@@{self._seq}:"
        with self._lock:
            start = len(self._buf)
        self._con.sendall(f"echo '{begin}'; {command}; echo {mark}$?\n".encode())
        pat = re.compile(re.escape(begin) + r"\r?\n(.*?)" + re.escape(mark) + r"(\d+)", re.S)
        end = time.monotonic() + timeout
        while time.monotonic() < end:
            with self._lock:
                m = pat.search(self._buf, start)
            if m:
                return int(m.group(2)), m.group(1).replace("\r", "").strip()
            if not self.alive():
                break
            time.sleep(0.05)
        raise RuntimeError(f"no answer on the console to: {command}")

    def send(self, text):
        self._con.sendall(text.encode())

    def wait_console(self, timeout):
        """Presses Enter until the console's shell answers."""
        end = time.monotonic() + timeout
        while time.monotonic() < end and self.alive():
            self._con.sendall(b"\n")
            try:
                self.sh("stty -echo", timeout=3)
                return True
            except RuntimeError:
                continue
        return False
