#!/usr/bin/env python3
"""Boots the emulated MIPS board once per scenario and judges the outcome.

Each guest gets the same kernel and initramfs (board/build-image.sh); the
scenario is named on the kernel command line. The guest reports on its second
serial port: "RESULT ..." lines from the scenario script and the daemon's
syslog lines, which busybox syslogd writes there as they come. How the board
went down comes from the QMP SHUTDOWN event: "guest-reset" for a reset (the
watchdog or a reboot), "guest-shutdown" for the scenario's own poweroff.
Every guest has a hard deadline after which it is killed.

Both boards run every scenario. The little-endian one loads softdog as a
module unless the scenario is no-watchdog; the big-endian kernel has softdog
built in, and for no-watchdog its initialisation is blacklisted on the kernel
command line, so the board comes up without a watchdog device.

Usage: harness.py [--arch mipsel|mips] [--jobs N] [--work DIR] [SCENARIO...]
"""

import argparse
import concurrent.futures
import json
import os
import re
import shutil
import socket
import subprocess
import sys
import threading
import time

BOARD_DIR = os.path.dirname(os.path.abspath(__file__))

# name: hard deadline in seconds (from the start of qemu). The longest
# scenarios come first so that two guests at a time finish together.
SCENARIOS = {
    "stop-after-action": 240,
    "service-restart": 220,
    "armed": 200,
    "critical-load": 200,
    "no-watchdog": 200,
    "stop": 140,
    "excluded": 60,
}

# busybox syslogd: "Mon dd hh:mm:ss host facility.level tag: message"; levels
# are spelled as syslogd spells them (warn, emerg, info).
SYSLOG_RE = re.compile(r"\s(\w+)\.(\w+) zv_watchd(?:\[\d+\])?: (.*)$")


class Run:
    """Everything observed of one guest, with host times relative to its start."""

    def __init__(self, name, rundir):
        self.name = name
        self.rundir = rundir
        self.lines = []          # (t, text) of the result channel
        self.shutdown = None     # (t, reason)
        self.exit_code = None
        self.killed = False
        self.wall = 0.0

    # --- queries used by the checks ---
    def results(self, tag):
        """RESULT lines whose first word is tag, as (t, fields)."""
        out = []
        for t, text in self.lines:
            if not text.startswith("RESULT "):
                continue
            words = text[len("RESULT "):].split()
            if not words or words[0] != tag:
                continue
            fields = {}
            for w in words[1:]:
                if "=" in w:
                    k, v = w.split("=", 1)
                    fields[k] = v
            out.append((t, fields))
        return out

    def result(self, tag):
        r = self.results(tag)
        return r[0] if r else (None, {})

    def failures(self):
        return [text for _, text in self.lines if text.startswith("RESULT fail=")]

    def logs(self, message=None, prefix=None):
        """The daemon's syslog lines as (t, facility, level, message)."""
        out = []
        for t, text in self.lines:
            m = SYSLOG_RE.search(text)
            if not m:
                continue
            fac, lvl, msg = m.group(1), m.group(2), m.group(3)
            if message is not None and msg != message:
                continue
            if prefix is not None and not msg.startswith(prefix):
                continue
            out.append((t, fac, lvl, msg))
        return out

    def console(self):
        try:
            with open(os.path.join(self.rundir, "console.txt"), errors="replace") as f:
                return f.read()
        except OSError:
            return ""


class Checker:
    def __init__(self, run):
        self.run = run
        self.problems = []
        self.measures = {}

    def expect(self, cond, what):
        if not cond:
            self.problems.append(what)
        return cond

    def log_once(self, message, level=None):
        found = self.run.logs(message)
        self.expect(len(found) == 1, f'syslog "{message}" seen {len(found)} times, wanted once')
        if found:
            self.expect(found[0][1] == "daemon", f'"{message}" has facility {found[0][1]}')
            if level:
                self.expect(found[0][2] == level, f'"{message}" has level {found[0][2]}, wanted {level}')
            return found[0][0]
        return None

    def no_log(self, message):
        self.expect(not self.run.logs(message), f'unexpected syslog "{message}"')

    def shutdown(self, reason):
        got = self.run.shutdown[1] if self.run.shutdown else None
        self.expect(got == reason, f"board went down with {got}, wanted {reason}")

    def field(self, tag, key, want):
        t, f = self.run.result(tag)
        got = f.get(key)
        self.expect(got == want, f"{tag} {key}={got}, wanted {want}")
        return t

    def armed(self):
        self.log_once("Opened /dev/watchdog - polling every 5 seconds", "info")
        self.field("armed", "state", "active")
        self.field("armed", "timeout", "30")
        _, f = self.run.result("watchdog-fd")
        flags = f.get("flags", "")
        self.expect(flags != "" and int(flags, 8) & 0o2000000 != 0,
                    f"watchdog descriptor flags {flags!r} lack O_CLOEXEC")
        self.expect(flags != "" and int(flags, 8) & 0o3 == 0o1,
                    f"watchdog descriptor flags {flags!r} are not write-only")

    def since_start(self, t):
        t0, _ = self.run.result("daemon-started")
        return None if t is None or t0 is None else round(t - t0, 1)


def check_armed(c):
    c.armed()
    c.log_once("checking board name", "info")
    c.log_once("got board: [zv-malta]", "info")
    c.log_once("zarvik config changed, reloading", "info")
    c.field("query", "status", "0")
    t_up = c.field("stayed-up", "state", "active")
    up = c.since_start(t_up)
    c.expect(up is not None and up >= 90, f"board stayed up only {up} s with the daemon")
    c.measures["armed_without_reset_s"] = up
    c.field("daemon-exit", "status", "0")
    c.shutdown("guest-shutdown")


def check_stop(c):
    c.armed()
    c.log_once("Stopping watchdog timer", "info")
    c.field("daemon-exit", "status", "0")
    c.field("daemon-exit", "state", "inactive")
    c.field("stayed-up", "state", "inactive")
    c.field("stayed-up", "seconds", "60")
    c.shutdown("guest-shutdown")


def check_stop_after_action(c):
    c.armed()
    t = c.log_once("The cron process died, restarting", "warn")
    c.measures["first_restart_after_start_s"] = c.since_start(t)
    c.field("cron-script", "arg", "restart")
    c.field("service-started", "service-holds-watchdog", "no")
    c.field("service-started", "daemon-holds-watchdog", "yes")
    c.log_once("Stopping watchdog timer", "info")
    c.field("daemon-exit", "status", "0")
    c.field("daemon-exit", "state", "inactive")
    c.field("stayed-up", "state", "inactive")
    c.field("stayed-up", "service-running", "yes")
    c.shutdown("guest-shutdown")


def check_critical_load(c):
    c.armed()
    t = c.log_once("Critical system load level, triggering reset!", "emerg")
    c.shutdown("guest-reset")
    c.expect(not c.run.results("init-shutdown"), "the reset went through init, not the watchdog")
    c.expect("softdog: Initiating system reboot" in c.run.console(), "softdog did not fire")
    if t is not None and c.run.shutdown:
        delay = round(c.run.shutdown[0] - t, 2)
        c.measures["reset_delay_s"] = delay
        c.measures["reset_after_start_s"] = c.since_start(c.run.shutdown[0])
        c.expect(delay <= 6.0, f"reset {delay} s after the third high cycle, wanted <= 6")


def check_no_watchdog(c):
    c.expect(any("watchdog-device=absent" in text for _, text in c.run.lines),
             "/dev/watchdog exists although softdog was not loaded")
    c.no_log("Opened /dev/watchdog - polling every 5 seconds")
    t = c.log_once("Critical system load level, triggering reset!", "emerg")
    c.expect(bool(c.run.results("init-shutdown")), "busybox init did not run its shutdown")
    c.shutdown("guest-reset")
    if t is not None and c.run.shutdown:
        c.measures["reset_delay_s"] = round(c.run.shutdown[0] - t, 2)
        c.measures["reset_after_start_s"] = c.since_start(c.run.shutdown[0])


def check_service_restart(c):
    c.armed()
    t = c.log_once("The cron process died, restarting", "warn")
    c.measures["first_restart_after_start_s"] = c.since_start(t)
    c.field("cron-script", "arg", "restart")
    c.field("cron-script", "parent", "zv_watchd")
    c.field("cron-script", "shell", "/bin/busybox")
    _, script = c.run.result("cron-script")
    c.log_once(f"Child returned (pid {script.get('pid')})", "info")
    _, started = c.run.result("service-started")
    _, after = c.run.result("service-after-cycle")
    c.expect(started.get("pid") and started.get("pid") == after.get("pid"),
             f"restarted crond {started.get('pid')} not the one running a cycle later ({after.get('pid')})")
    c.field("daemon-exit", "status", "0")
    c.shutdown("guest-shutdown")


def check_excluded(c):
    c.log_once("got board: [tl-wr1043nd]", "info")
    c.log_once("Running on TL-WR1043ND v1 - will not use hardware watchdog", "info")
    c.no_log("Opened /dev/watchdog - polling every 5 seconds")
    c.no_log("Stopping watchdog timer")
    c.field("after-start", "state", "inactive")
    c.field("after-start", "daemon-holds-watchdog", "no")
    c.field("daemon-exit", "status", "143")  # 128 + SIGTERM: the default action
    c.shutdown("guest-shutdown")


CHECKS = {
    "armed": check_armed,
    "stop": check_stop,
    "stop-after-action": check_stop_after_action,
    "critical-load": check_critical_load,
    "no-watchdog": check_no_watchdog,
    "service-restart": check_service_restart,
    "excluded": check_excluded,
}


def qmp_reader(path, run, t0, stop):
    """Connects to QMP and records the SHUTDOWN event."""
    sock = None
    while not stop.is_set() and time.monotonic() - t0 < 30:
        try:
            sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
            sock.connect(path)
            break
        except OSError:
            sock.close()
            sock = None
            time.sleep(0.05)
    if sock is None:
        return
    with sock:
        f = sock.makefile("rw")
        f.readline()  # greeting
        f.write('{"execute": "qmp_capabilities"}\n')
        f.flush()
        for line in f:
            try:
                msg = json.loads(line)
            except ValueError:
                continue
            if msg.get("event") == "SHUTDOWN" and run.shutdown is None:
                run.shutdown = (time.monotonic() - t0, msg.get("data", {}).get("reason"))


def extra_kernel_args(arch, name):
    if arch == "mips" and name == "no-watchdog":
        return " initcall_blacklist=softdog_init"
    return ""


def boot(name, deadline, arch, kernel, initrd, workdir, verbose):
    rundir = os.path.join(workdir, "runs", arch, name)
    shutil.rmtree(rundir, ignore_errors=True)
    os.makedirs(rundir)
    run = Run(name, rundir)
    qmp = os.path.join(rundir, "qmp.sock")
    results = os.path.join(rundir, "results.txt")
    open(results, "w").close()
    cmd = [
        "qemu-system-" + arch, "-M", "malta", "-m", "256",
        "-kernel", kernel, "-initrd", initrd,
        "-append", f"console=ttyS0 zv.scenario={name}" + extra_kernel_args(arch, name),
        "-nic", "none", "-vga", "none", "-display", "none", "-monitor", "none",
        "-serial", "file:" + os.path.join(rundir, "console.txt"),
        "-serial", "file:" + results,
        "-qmp", f"unix:{qmp},server=on,wait=off",
        "-no-reboot",
    ]
    t0 = time.monotonic()
    proc = subprocess.Popen(cmd, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                            stderr=open(os.path.join(rundir, "qemu.stderr"), "w"))
    stop = threading.Event()
    reader = threading.Thread(target=qmp_reader, args=(qmp, run, t0, stop), daemon=True)
    reader.start()
    pending = b""
    with open(results, "rb") as res:
        while True:
            chunk = res.read()
            now = time.monotonic() - t0
            if chunk:
                pending += chunk
                *done, pending = pending.split(b"\n")
                for raw in done:
                    text = raw.decode(errors="replace").strip("\r\n\0 ")
                    if text:
                        run.lines.append((round(now, 2), text))
                        if verbose:
                            print(f"  [{name} {now:6.1f}] {text}", flush=True)
            if proc.poll() is not None:
                if not chunk:
                    break
                continue
            if now > deadline:
                run.killed = True
                proc.kill()
                proc.wait()
                break
            time.sleep(0.02)
    stop.set()
    reader.join(timeout=2)
    run.exit_code = proc.returncode
    run.wall = round(time.monotonic() - t0, 1)
    return run


def judge(run, deadline, arch):
    c = Checker(run)
    t_boot, booted = run.result("booted")
    c.expect(t_boot is not None, "the board did not boot to rcS")
    order = {"mips": "big", "mipsel": "little"}[arch]
    c.expect(booted.get("byteorder") == order,
             f"userland byte order {booted.get('byteorder')}, wanted {order}")
    c.measures["boot_to_rcS_s"] = t_boot
    c.measures["guest_uptime_at_rcS_s"] = booted.get("uptime")
    c.expect(not run.killed, f"hard deadline of {deadline} s reached, guest killed")
    for f in run.failures():
        c.problems.append("guest reported " + f[len("RESULT "):])
    console = run.console()
    for bad in ("Kernel panic", "watchdog did not stop!", "Oops"):
        c.expect(bad not in console, f'console shows "{bad}"')
    if run.name != "critical-load":
        c.expect("softdog: Initiating system reboot" not in console, "softdog fired")
    CHECKS[run.name](c)
    c.measures["run_s"] = run.wall
    return c


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--arch", choices=("mipsel", "mips"), default="mipsel")
    ap.add_argument("--jobs", type=int, default=2)
    ap.add_argument("--work", default=os.environ.get("ZV_BOARD_WORK", os.path.join(BOARD_DIR, "work")))
    ap.add_argument("--verbose", "-v", action="store_true")
    ap.add_argument("scenarios", nargs="*")
    args = ap.parse_args()
    known = list(SCENARIOS)
    names = args.scenarios or known
    for n in names:
        if n not in known:
            ap.error(f"unknown scenario {n} for {args.arch}; known: {' '.join(known)}")
    kernel = os.path.join(args.work, args.arch, "vmlinux")
    initrd = os.path.join(args.work, args.arch, "initramfs.gz")
    for p in (kernel, initrd):
        if not os.path.exists(p):
            sys.exit(f"missing {p}: run board/build-image.sh --arch {args.arch} first")

    t_all = time.monotonic()
    verdicts = {}
    with concurrent.futures.ThreadPoolExecutor(max_workers=args.jobs) as pool:
        futures = {pool.submit(boot, n, SCENARIOS[n], args.arch, kernel, initrd, args.work,
                               args.verbose): n
                   for n in names}
        for fut in concurrent.futures.as_completed(futures):
            run = fut.result()
            c = judge(run, SCENARIOS[run.name], args.arch)
            verdicts[run.name] = c
            state = "PASS" if not c.problems else "FAIL"
            print(f"board {args.arch} {state} {run.name}: {json.dumps(c.measures)}", flush=True)
            for p in c.problems:
                print(f"    - {p}", flush=True)
            if c.problems:
                print(f"    (logs in {run.rundir})", flush=True)

    report = {n: {"ok": not verdicts[n].problems, "problems": verdicts[n].problems,
                  "measures": verdicts[n].measures} for n in names}
    with open(os.path.join(args.work, f"board-report-{args.arch}.json"), "w") as f:
        json.dump(report, f, indent=2)
    passed = sum(1 for n in names if not verdicts[n].problems)
    failed = len(names) - passed
    print(f"board suite ({args.arch}) took {time.monotonic() - t_all:.0f} s "
          f"with {args.jobs} guests at a time")
    print(f"board {args.arch}: {passed} passed, {failed} failed")
    return 0 if failed == 0 else 1


if __name__ == "__main__":
    sys.exit(main())
