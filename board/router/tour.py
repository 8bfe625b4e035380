#!/usr/bin/env python3
"""Boots the emulated router (board/router/build-image.sh) and either hands
its console to the terminal or runs the scripted tour.

The router sits on QEMU's user-mode network with restrict=on: it reaches
nothing outside QEMU. Two host forwards, bound to 127.0.0.1 on ports picked
at run time, lead to its dropbear (TCP 22) and its dnsmasq (TCP 53). DNS
goes over TCP because a restricted user-mode network drops every UDP packet
the guest sends (libslirp's udp_input), answers to a UDP forward included.

The board's watchdog is the emulator's i6300ESB (/dev/watchdog); there is
no -no-reboot: a reset boots the router again, its capture goes on.

The tour drives the router two ways: its serial console (a Unix socket here)
is the control channel, for breaking services and reading files whatever is
broken; the host's own clients prove what a user sees: OpenSSH's ssh logs
in, and a DNS query over TCP (built here, as any stub resolver builds it)
asks dnsmasq for the router's local name. The daemon's log comes out on the
second serial port (logread -f on the router), timed on arrival.

Steps: (1) ssh login and the local name resolved; (2) dropbear killed: the
daemon logs "The ssh process died, restarting" within 3 check cycles and a
new login succeeds; (3) the same for dnsmasq, proven by a DNS answer; (4) the
same for crond, proven by its per-minute job running again; (5) no reset
throughout, the watchdog armed; (6) the daemon's init script stops it: the
watchdog disarmed (state inactive), exit status 0. With --quick the three
services are killed together, so the tour costs one recovery time.

Usage: tour.py --image DIR --key FILE [--work DIR] [--tour [--quick]]
"""

import argparse
import os
import random
import re
import shutil
import socket
import struct
import subprocess
import sys
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
import vm  # noqa: E402

CHECK_CYCLE = 30          # seconds between the daemon's check cycles
DEATH_LIMIT = 3 * CHECK_CYCLE + 15   # kill -> "died" log line, with slack for the cycle itself
KMSG_RE = re.compile(r"^\[\s*\d+\.\d+\]")
LOCAL_NAME = "router.lan"
LOCAL_ADDR = "10.0.2.15"
SERVICES = {
    # name: (what the daemon logs, what proves it back)
    "dropbear": ("The ssh process died, restarting", "an ssh login"),
    "dnsmasq": ("The dnsmasq process died, restarting", f"a DNS answer for {LOCAL_NAME}"),
    "crond": ("The cron process died, restarting", "its per-minute job running again"),
}


def say(text):
    print(text, flush=True)


def free_port(kind):
    s = socket.socket(socket.AF_INET, kind)
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
    s.close()
    return port


def dns_message(name, qid):
    """A standard recursive A query with id qid, behind its 2-byte length,
    as sent over TCP (RFC 1035 4.2.2)."""
    q = struct.pack(">HHHHHH", qid, 0x0100, 1, 0, 0, 0)
    q += b"".join(bytes([len(p)]) + p.encode() for p in name.split(".")) + b"\0"
    q += struct.pack(">HH", 1, 1)
    return struct.pack(">H", len(q)) + q


def dns_query(port, name, timeout=3.0):
    """A standard recursive A query over TCP (RFC 1035 4.2.2: the message
    behind a 2-byte length); the addresses of the answer, or None without
    one."""
    qid = random.randrange(65536)
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=timeout) as s:
            s.sendall(dns_message(name, qid))
            data = b""
            while len(data) < 2 or len(data) < 2 + struct.unpack(">H", data[:2])[0]:
                chunk = s.recv(4096)
                if not chunk:
                    return None
                data += chunk
    except OSError:
        return None
    data = data[2:]
    rid, flags, qd, an = struct.unpack(">HHHH", data[:8])
    if rid != qid or flags & 0x000F:
        return []
    pos = 12
    for _ in range(qd):
        while data[pos]:
            pos += data[pos] + 1
        pos += 5
    out = []
    for _ in range(an):
        if data[pos] & 0xC0 == 0xC0:
            pos += 2
        else:
            while data[pos]:
                pos += data[pos] + 1
            pos += 1
        rtype, _, _, rdlen = struct.unpack(">HHIH", data[pos:pos + 10])
        pos += 10
        if rtype == 1 and rdlen == 4:
            out.append(socket.inet_ntoa(data[pos:pos + 4]))
        pos += rdlen
    return out


def image_arch(image):
    """The byte order the image was built for (build-image.sh writes it):
    mips or mipsel, which names the emulator that runs it."""
    try:
        with open(os.path.join(image, "arch")) as f:
            arch = f.read().strip()
    except FileNotFoundError:
        return "mips"
    if arch not in ("mips", "mipsel"):
        raise SystemExit(f"{image}/arch: unknown arch {arch!r}")
    return arch


class Router:
    """The emulated router on a VM (board/vm.py): the console on ttyS0 (a
    Unix socket, the control channel), the log on ttyS1, the i6300ESB as
    its watchdog (watchdog0, /dev/watchdog) unless watchdog=False. No
    -no-reboot: a reset boots the same image again, and the capture goes on
    across boots."""

    def __init__(self, image, key, rundir, watchdog=True, deadline=None, feeds=False):
        self.image = image
        self.key = key
        self.rundir = rundir
        self.ssh_port = free_port(socket.SOCK_STREAM)
        self.dns_port = free_port(socket.SOCK_STREAM)
        self.known_hosts = os.path.join(rundir, "known_hosts")
        with open(os.path.join(image, "host_key.pub")) as f:
            host_key = f.read().strip()
        with open(self.known_hosts, "w") as f:
            f.write(f"zvrouter {host_key}\n")
        self.arch = image_arch(image)
        self.qemu = "qemu-system-" + self.arch
        self.vm = vm.VM(rundir, self.machine_args(watchdog), serials=("console", "syslog"), console=0,
                        deadline=deadline, feeds=feeds and watchdog, feeds_after=5, qemu=self.qemu, say=say)
        self.log_path = self.vm.path("syslog.txt")
        self._console = threading.Lock()

    def machine_args(self, watchdog=True):
        net = (f"user,model=pcnet,restrict=on,"
               f"hostfwd=tcp:127.0.0.1:{self.ssh_port}-:22,"
               f"hostfwd=tcp:127.0.0.1:{self.dns_port}-:53")
        # panic=0: a panicked kernel stays down until something resets it.
        return ["-M", "malta", "-m", "128",
                "-kernel", os.path.join(self.image, "vmlinux"),
                "-initrd", os.path.join(self.image, "initramfs.gz"),
                "-append", "console=ttyS0 panic=0 printk.time=1",
                # No boot ROM for the card: the kernel is loaded directly.
                "-nic", net, "-global", "pcnet.romfile=", "-vga", "none", "-display", "none",
                "-monitor", "none"] + (["-device", "i6300esb"] if watchdog else [])

    def ssh_cmd(self, *remote, batch=True):
        """The router's host key is pinned under the alias zvrouter, whatever
        the port."""
        extra = ["-o", "BatchMode=yes", "-o", "ConnectTimeout=5", "-o", "LogLevel=ERROR"] if batch else []
        return ["ssh", "-p", str(self.ssh_port), "-i", self.key, "-o", "StrictHostKeyChecking=yes",
                "-o", f"UserKnownHostsFile={self.known_hosts}", "-o", "HostKeyAlias=zvrouter",
                *extra, "root@127.0.0.1", *remote]

    # --- running ---
    def boot(self):
        self.vm.start()

    def now(self):
        return self.vm.now()

    @property
    def events(self):
        return self.vm.events

    def listening(self):
        """The Internet sockets qemu has bound, as (protocol, address, port)."""
        inodes = set()
        fd_dir = f"/proc/{self.vm.proc.pid}/fd"
        for fd in os.listdir(fd_dir):
            try:
                link = os.readlink(os.path.join(fd_dir, fd))
            except OSError:
                continue
            if link.startswith("socket:["):
                inodes.add(link[8:-1])
        out = []
        for proto in ("tcp", "udp", "tcp6", "udp6"):
            try:
                with open(f"/proc/net/{proto}") as f:
                    rows = f.read().splitlines()[1:]
            except OSError:
                continue
            for row in rows:
                w = row.split()
                if w[9] not in inodes or (proto.startswith("tcp") and w[3] != "0A"):
                    continue
                addr, port = w[1].split(":")
                if len(addr) == 8:
                    addr = socket.inet_ntoa(struct.pack("<I", int(addr, 16)))
                out.append((proto, addr, int(port, 16)))
        return out

    def alive(self):
        return self.vm.alive()

    def sh(self, command, timeout=30):
        """(status, output) of a command on the console. The console also
        carries the kernel's messages (with printk.time=1, each starts with
        "[   seconds]"): they are left out of the output. One command at a
        time: callers in several threads take turns."""
        with self._console:
            rc, out = self.vm.sh(command, timeout)
        return rc, "\n".join(line for line in out.splitlines() if not KMSG_RE.match(line))

    def wait_console(self, timeout):
        with self._console:
            return self.vm.wait_console(timeout)

    def wait_log(self, text, after, timeout):
        return self.vm.wait_line("syslog", text, after, timeout)

    def ssh(self, *remote, timeout=30):
        try:
            r = subprocess.run(self.ssh_cmd(*remote), stdin=subprocess.DEVNULL, capture_output=True,
                               text=True, timeout=timeout)
            return r.returncode, r.stdout.strip(), r.stderr.strip()
        except subprocess.TimeoutExpired:
            return 255, "", "timed out"

    def shutdown(self):
        self.vm.stop()

    def resets(self):
        return [(t, e, d) for t, e, d in self.events if e in ("RESET", "SHUTDOWN", "WATCHDOG")]


class Tour:
    def __init__(self, router):
        self.r = router
        self.failures = []
        self.recovery = {}
        self.armed_at = None

    def check(self, ok, what):
        say(f"  {'ok  ' if ok else 'FAIL'} {what}")
        if not ok:
            self.failures.append(what)
        return ok

    def ssh_ok(self):
        rc, out, _ = self.r.ssh("echo", "login-ok", timeout=20)
        return rc == 0 and out == "login-ok"

    def dns_ok(self):
        return dns_query(self.r.dns_port, LOCAL_NAME) == [LOCAL_ADDR]

    def guest_epoch(self):
        return int(self.r.sh("date +%s")[1])

    def cron_tick(self):
        rc, out = self.r.sh("cat /tmp/cron.tick 2>/dev/null || echo 0")
        try:
            return int(out.split()[-1])
        except (ValueError, IndexError):
            return 0

    def boot(self):
        r = self.r
        r.boot()
        say(f"[{r.now():6.1f}] booting the router (ssh on 127.0.0.1:{r.ssh_port}, DNS on 127.0.0.1:{r.dns_port} tcp)")
        if not r.wait_console(180):
            raise RuntimeError("the console never answered")
        say(f"[{r.now():6.1f}] console up")
        bound = r.listening()
        self.check(bound and all(a == "127.0.0.1" for _, a, _ in bound),
                   "qemu listens on 127.0.0.1 only: " + ", ".join(f"{p} {a}:{n}" for p, a, n in bound))
        rc, out = r.sh("cat /sys/class/watchdog/watchdog0/identity")
        if not self.check(out == "i6300ESB timer", f"/dev/watchdog is the i6300ESB: watchdog0 identity \"{out}\""):
            raise RuntimeError("not the board's hardware watchdog")
        t = r.wait_log("Opened /dev/watchdog", 0, 120)
        if not self.check(t is not None, "the daemon started at boot and armed the watchdog"):
            raise RuntimeError("no daemon")
        say(f"[{t:6.1f}] zv_watchd: Opened /dev/watchdog")
        self.armed_at = t

    def step1(self):
        r = self.r
        say(f"[{r.now():6.1f}] step 1: log in over ssh and resolve {LOCAL_NAME}")
        end = time.monotonic() + 60
        rc, out, err = 255, "", ""
        while time.monotonic() < end:
            rc, out, err = r.ssh("echo \"$(whoami)@$(hostname)\"; pidof dropbear dnsmasq crond ntpclient chilli zv_watchd | wc -w")
            if rc == 0:
                break
            time.sleep(2)
        self.check(rc == 0 and out.startswith("root@zvrouter"),
                   f"ssh -p {r.ssh_port} root@127.0.0.1: {out.splitlines()[0] if out else err}")
        ans = dns_query(r.dns_port, LOCAL_NAME)
        self.check(ans == [LOCAL_ADDR], f"{LOCAL_NAME} resolves to {ans}")
        ans = dns_query(r.dns_port, "example.com")
        self.check(ans == [], f"example.com has no answer (no upstream): {ans}")

    def probe(self, name, since_epoch):
        if name == "dropbear":
            return self.ssh_ok()
        if name == "dnsmasq":
            return self.dns_ok()
        return self.cron_tick() > since_epoch

    def break_services(self, names):
        r = self.r
        rc, out = r.sh("pidof " + " ".join(names))
        self.check(rc == 0 and len(out.split()) >= len(names), f"{', '.join(names)} running: pids {out}")
        epoch = self.guest_epoch()
        t_kill = r.now()
        r.sh("killall -9 " + " ".join(names))
        say(f"[{t_kill:6.1f}] killed {', '.join(names)} (SIGKILL)")
        # SIGKILL is delivered, and init reaps them, a moment later (longer on
        # a busy host: the deadline is only reached when something is wrong).
        end = time.monotonic() + 30
        while True:
            rc, out = r.sh("pidof " + " ".join(names))
            if rc != 0 or time.monotonic() > end:
                break
            time.sleep(0.2)
        self.check(rc != 0, f"none of them left{f': {out}' if out else ''}")
        if "dropbear" in names:
            self.check(not self.ssh_ok(), "ssh login refused while dropbear is down")
        if "dnsmasq" in names:
            self.check(dns_query(r.dns_port, LOCAL_NAME, timeout=1) is None,
                       "no DNS answer while dnsmasq is down")
        pending = {n: None for n in names}       # name -> time of the "died" line
        limit = DEATH_LIMIT + 90                 # crond's job runs on the minute
        while pending and r.now() - t_kill < limit and r.alive():
            for n in list(pending):
                msg = SERVICES[n][0]
                if pending[n] is None:
                    t = r.wait_log(msg, t_kill, 0)
                    if t is None:
                        continue
                    pending[n] = t
                    self.check(t - t_kill <= DEATH_LIMIT,
                               f"[{t:6.1f}] zv_watchd: \"{msg}\" {t - t_kill:.0f} s after the kill"
                               f" (limit {DEATH_LIMIT} s: 3 check cycles)")
                if self.probe(n, epoch):
                    t = r.now()
                    self.recovery[n] = t - t_kill
                    self.check(True, f"[{t:6.1f}] {n} back: {SERVICES[n][1]}, {t - t_kill:.0f} s after the kill")
                    del pending[n]
            time.sleep(1)
        for n, t in pending.items():
            self.check(False, f"{n} not back within {limit} s" + ("" if t else f" (no \"{SERVICES[n][0]}\")"))

    def step5(self):
        r = self.r
        say(f"[{r.now():6.1f}] step 5: no reset throughout, the watchdog armed")
        self.check(r.alive() and not r.resets(), f"no reset (QMP events: {[e for _, e, _ in r.events] or 'none'})")
        rc, out = r.sh("cat /sys/class/watchdog/watchdog0/state; cut -d. -f1 /proc/uptime")
        state, up = (out.split() + ["", ""])[:2]
        self.check(state == "active", f"watchdog0 state: {state}")
        # Up since before the daemon armed the device (its line reached the
        # host after that, so the bound is sure however slow the boot was):
        # a reboot since would have started the guest's clock again. One
        # second for the truncation.
        since_armed = r.now() - self.armed_at
        self.check(up.isdigit() and int(up) >= since_armed - 1,
                   f"router up {up} s, booted once (the daemon armed {since_armed:.0f} s ago "
                   f"on the host's clock)")

    def step6(self, wait_after):
        r = self.r
        say(f"[{r.now():6.1f}] step 6: /etc/init.d/zv_watchd stop disarms the watchdog")
        t = r.now()
        rc, out, err = r.ssh("echo pid=$(pidof zv_watchd); /etc/init.d/zv_watchd stop; echo status=$?; "
                             "cat /sys/class/watchdog/watchdog0/state; pidof zv_watchd || echo gone")
        words = out.split()
        self.check(rc == 0 and "status=0" in words, f"init script stop: {' '.join(words) or err}")
        self.check("inactive" in words, "watchdog0 reports inactive after the stop")
        self.check("gone" in words, "the daemon is gone")
        # The daemon's exit status, from the subreaper its init script ran under.
        pid = next((w[4:] for w in words if w.startswith("pid=")), "")
        reaped = None
        end = time.monotonic() + 30
        while True:
            rc, out = r.sh("cat /var/log/zv_watchd.reaped")
            reaped = next((line for line in out.splitlines() if f"pid={pid} " in line), None)
            if reaped or not pid.isdigit() or time.monotonic() > end:
                break
            time.sleep(0.5)
        self.check(pid.isdigit() and reaped is not None and reaped.endswith("status=0"),
                   f"the daemon (pid {pid or '?'}) exited with status 0: {reaped or 'not reaped'}")
        self.check(r.wait_log("Stopping watchdog timer", t, 10) is not None,
                   "zv_watchd: \"Stopping watchdog timer\" (the magic close)")
        rc, out = r.sh("dmesg | grep -c 'Unexpected close' || true")
        self.check(out.strip().endswith("0"), "the driver saw no unexpected close")
        if wait_after:
            say(f"[{r.now():6.1f}] waiting {wait_after} s, longer than the watchdog's timeout")
            time.sleep(wait_after)
            self.check(r.alive() and not r.resets(), "still no reset")

    def run(self, quick):
        started = time.monotonic()
        try:
            self.boot()
            self.step1()
            if quick:
                say(f"[{self.r.now():6.1f}] steps 2-4: kill dropbear, dnsmasq and crond together")
                self.break_services(["dropbear", "dnsmasq", "crond"])
            else:
                for i, n in enumerate(["dropbear", "dnsmasq", "crond"], 2):
                    say(f"[{self.r.now():6.1f}] step {i}: kill {n}")
                    self.break_services([n])
            self.step5()
            self.step6(0 if quick else 35)
        except RuntimeError as e:
            self.check(False, str(e))
        say("")
        say("recovery (kill -> first good answer from a client):")
        for n in ["dropbear", "dnsmasq", "crond"]:
            v = self.recovery.get(n)
            say(f"  {n:9} {f'{v:5.0f} s' if v is not None else '  not back'}  ({SERVICES[n][1]})")
        if self.recovery:
            say(f"  worst     {max(self.recovery.values()):5.0f} s")
        say(f"tour took {time.monotonic() - started:.0f} s; log: {self.r.rundir}")
        steps_failed = len(self.failures)
        say(f"router tour: {'PASSED' if not steps_failed else f'FAILED ({steps_failed} checks)'}")
        return steps_failed == 0


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--image", required=True)
    ap.add_argument("--key", required=True)
    ap.add_argument("--work", required=True)
    ap.add_argument("--tour", action="store_true")
    ap.add_argument("--quick", action="store_true")
    args = ap.parse_args()
    rundir = os.path.join(args.work, "run")
    shutil.rmtree(rundir, ignore_errors=True)
    os.makedirs(rundir)
    r = Router(args.image, args.key, rundir)
    say(f"router image {args.image}: {r.arch}, {vm.qemu_version(r.qemu)}")
    if not args.tour:
        ssh = " ".join(r.ssh_cmd(batch=False))
        say(f"""The router boots on this terminal's serial console (press Enter there for a
root shell; Ctrl-A X ends the emulation; a reset boots it again). From another terminal:

  log in:         {ssh}
  watch the log:  {ssh} logread -f
  ask its DNS:    python3 -c 'import sys; sys.path[:0] = ["board/router"]; import tour; print(tour.dns_query({r.dns_port}, "{LOCAL_NAME}"))'
                  (from the top of the tree; the forward is DNS over TCP)
  a copy of the log is kept in {r.log_path}
""")
        cmd = [r.qemu] + r.vm.args + ["-serial", "mon:stdio", "-serial", "file:" + r.log_path]
        os.execvp(cmd[0], cmd)
    tour = Tour(r)
    try:
        ok = tour.run(args.quick)
    finally:
        r.shutdown()
    sys.exit(0 if ok else 1)


if __name__ == "__main__":
    main()
