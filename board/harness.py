#!/usr/bin/env python3
"""Boots the emulated MIPS board once per scenario and judges the outcome.

Each guest gets the same kernel and initramfs (board/build-image.sh); the
scenario and the C library whose daemon runs are named on the kernel command
line. The guest reports on its second serial port: "RESULT ..." lines from
the scenario script and the daemon's syslog lines, which busybox syslogd
writes there as they come. How the board went down comes from the QMP
SHUTDOWN event: "guest-reset" for a reset (the watchdog or a reboot),
"guest-shutdown" for the scenario's own poweroff. Every guest has a hard
deadline after which it is killed.

The daemon of the image's first C library (uClibc-ng) runs every scenario
but footprint; the daemon of any other C library in the image (musl, or
uClibc-ng linked statically) runs the ones listed for it.

Both byte orders have the emulator's i6300ESB plugged in, a PCI watchdog
apart from the CPU, as a router's watchdog is (their kernels have softdog
built in too, as the second device); /dev/watchdog must be the i6300ESB for
a scenario to count. The device scenarios prove the device with a bare
feeder before the daemon's count on it: device-fed (fed 2 minutes, no
reset; 'V' and close, no reset for 40 s) and device-unfed (reset 30 s after
the last feed, the WATCHDOG event first, the boot status after it). For
no-watchdog the device is left out and softdog's initialisation is
blacklisted on the kernel command line, so the board has no watchdog.

The emulator is qemu-system-ARCH from PATH (the board scripts put the
project's mended build first) or --qemu PATH; its version is printed first.

Usage: harness.py [--arch mipsel|mips] [--jobs N] [--work DIR] [--libc NAME]...
                  [--qemu PATH] [SCENARIO...]
"""

import argparse
import concurrent.futures
import json
import os
import re
import shutil
import sys
import time

from vm import VM, qemu_version

BOARD_DIR = os.path.dirname(os.path.abspath(__file__))

# name: hard deadline in seconds (from the start of qemu). The longest
# scenarios come first so that two guests at a time finish together.
SCENARIOS = {
    "lifecycle": 270,
    "critical-load": 200,
    "no-watchdog": 200,
    "footprint": 120,
    "excluded": 60,
    "device-fed": 240,
    "device-unfed": 130,
}
# The boards' watchdog is the emulator's i6300ESB, a PCI device apart from
# the CPU (softdog is built in too, as watchdog1); these prove the device
# itself, with a bare feeder and no daemon, before the daemon's scenarios
# count on it, on either byte order.
DEVICE_SCENARIOS = ("device-fed", "device-unfed")
HW_IDENTITY = "i6300ESB_timer"   # its identity, blanks as the guest reports them
# The daemon of the image's first C library runs every scenario but
# footprint (lifecycle measures it); the others run these: musl the armed
# and fed daemon, the orderly stop and start, the service restart and the
# forced reset; the static uClibc-ng build its footprint, armed and stopped.
OTHER_LIBC_SCENARIOS = {
    "musl": ("lifecycle", "critical-load"),
    "uclibc-static": ("footprint",),
}

# busybox syslogd: "Mon dd hh:mm:ss host facility.level tag: message"; levels
# are spelled as syslogd spells them (warn, emerg, info).
SYSLOG_RE = re.compile(r"\s(\w+)\.(\w+) zv_watchd(?:\[\d+\])?: (.*)$")


class Run:
    """Everything observed of one guest, with host times relative to its start."""

    def __init__(self, name, libc, rundir):
        self.name = name
        self.libc = libc
        self.rundir = rundir
        self.lines = []          # (t, text) of the result channel
        self.shutdown = None     # (t, reason)
        self.events = []         # every QMP event: (t, name, data)
        self.feeds = []          # the device's feeds seen by the emulator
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

    def reaped(self, pid):
        """(t, exit status) of a process the scenario's subreaper reaped."""
        for t, f in self.results("reaped"):
            if pid is not None and f.get("pid") == pid:
                return t, f.get("status")
        return None, None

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
    def __init__(self, run, hardware=False):
        self.run = run
        self.hardware = hardware     # the scenario ran on the i6300ESB
        self.problems = []
        self.measures = {}

    def last_feed(self, before):
        """The device's last feed before that time, from the emulator's trace."""
        return max((t for t in self.run.feeds if t <= before), default=None)

    def event_time(self, name):
        """Host time of the first QMP event of that name."""
        return next((t for t, e, _ in self.run.events if e == name), None)

    def expect(self, cond, what):
        if not cond:
            self.problems.append(what)
        return cond

    def log_times(self, message, level=None, times=1):
        """The daemon logged message exactly times times, with facility
        daemon and the level given; returns the times it was seen."""
        found = self.run.logs(message)
        self.expect(len(found) == times, f'syslog "{message}" seen {len(found)} times, wanted {times}')
        for _, fac, lvl, _ in found:
            self.expect(fac == "daemon", f'"{message}" has facility {fac}')
            if level:
                self.expect(lvl == level, f'"{message}" has level {lvl}, wanted {level}')
        return [f[0] for f in found]

    def log_once(self, message, level=None):
        found = self.log_times(message, level)
        return found[0] if found else None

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

    def armed(self, tag="armed"):
        self.field(tag, "state", "active")
        self.field(tag, "timeout", "30")
        _, f = self.run.result(tag + "-fd")
        flags = f.get("flags", "")
        self.expect(flags != "" and int(flags, 8) & 0o2000000 != 0,
                    f"watchdog descriptor flags {flags!r} lack O_CLOEXEC")
        self.expect(flags != "" and int(flags, 8) & 0o3 == 0o1,
                    f"watchdog descriptor flags {flags!r} are not write-only")

    def since(self, t, tag="daemon-started"):
        t0, _ = self.run.result(tag)
        return None if t is None or t0 is None else round(t - t0, 1)

    def exit_status(self, started_tag, stopping_tag, want):
        """The daemon started under started_tag exited with status want, and
        only after the scenario asked it to stop (stopping_tag: the index of
        the "stopping" line, or None)."""
        _, started = self.run.result(started_tag)
        pid = started.get("pid")
        t, status = self.run.reaped(pid)
        self.expect(status == want, f"daemon {pid} ({started_tag}) exited with {status}, wanted {want}")
        stops = self.run.results("stopping")
        if stopping_tag is not None and t is not None:
            t_stop = stops[stopping_tag][0] if len(stops) > stopping_tag else None
            self.expect(t_stop is not None and t >= t_stop,
                        f"daemon {pid} ({started_tag}) ended before it was stopped")

    def stopped(self, tag):
        self.field(tag, "init-status", "0")
        self.field(tag, "gone", "yes")
        self.field(tag, "state", "inactive")

    def footprint(self):
        for who in ("daemon", "floor"):
            got = [f for _, f in self.run.results("footprint") if f.get("who") == who]
            if not self.expect(len(got) == 1, f"{len(got)} footprint lines of the {who}, wanted 1"):
                continue
            f = got[0]
            self.expect(f.get("libc") == self.run.libc, f"footprint of {f.get('libc')}, wanted {self.run.libc}")
            for key in ("rss_kib", "pss_kib", "private_dirty_kib", "anon_kib", "size"):
                if self.expect(f.get(key, "").isdigit(), f"{who} footprint {key}={f.get(key)!r}"):
                    self.measures[f"{who}_{key}"] = int(f[key])
            maps = [f for _, f in self.run.results("footprint-maps") if f.get("who") == who]
            if maps:
                self.measures[f"{who}_anon_by_mapping"] = " ".join(
                    f"{k}={v}" for k, v in sorted(maps[0].items()) if k != "who")


def check_lifecycle(c):
    # Started through the init script, armed, answering the query.
    c.armed()
    c.field("init-start", "status", "0")
    c.field("query", "status", "0")
    # Two daemons ran: each opened the device and read the board name.
    c.log_times("Opened /dev/watchdog - polling every 5 seconds", "info", 2)
    c.log_times("checking board name", "info", 2)
    c.log_times("got board: [zv-malta]", "info", 2)
    # The first stop came before the first check cycle; the second daemon
    # read the package in its first one.
    c.log_once("zarvik config changed, reloading", "info")
    # stop, then start: disarmed in between, armed again after.
    c.stopped("first-stop")
    c.exit_status("daemon-started", 0, "0")
    c.field("between", "state", "inactive")
    c.field("query-stopped", "status", "1")
    _, first = c.run.result("daemon-started")
    _, second = c.run.result("daemon-restarted")
    c.expect(second.get("pid") and second.get("pid") != first.get("pid"),
             f"no new daemon after the start (pids {first.get('pid')}, {second.get('pid')})")
    c.armed("rearmed")
    # crond, missing from the start, restarted in the third check cycle by
    # a child that does not hold the device.
    t = c.log_once("The cron process died, restarting", "warn")
    c.measures["first_restart_after_start_s"] = c.since(t, "daemon-restarted")
    c.field("cron-script", "arg", "restart")
    c.field("cron-script", "parent", "zv_watchd")
    c.field("cron-script", "shell", "/bin/busybox")
    _, script = c.run.result("cron-script")
    c.log_once(f"Child returned (pid {script.get('pid')})", "info")
    c.field("service-started", "service-holds-watchdog", "no")
    c.field("service-started", "daemon-holds-watchdog", "yes")
    _, started = c.run.result("service-started")
    _, after = c.run.result("service-after-cycle")
    c.expect(started.get("pid") and started.get("pid") == after.get("pid"),
             f"restarted crond {started.get('pid')} not the one running a cycle later ({after.get('pid')})")
    # Fed, not reset, for 90 s and more.
    t_up = c.field("stayed-up", "state", "active")
    up = c.since(t_up, "daemon-restarted")
    c.expect(up is not None and up >= 90, f"board stayed up only {up} s with the daemon")
    c.measures["armed_without_reset_s"] = up
    c.footprint()
    # The orderly stop disarms; nothing resets the board past the timeout,
    # and the service the daemon started keeps running.
    c.log_times("Stopping watchdog timer", "info", 2)
    c.stopped("daemon-exit")
    c.exit_status("daemon-restarted", 1, "0")
    c.field("after-stop", "state", "inactive")
    c.field("after-stop", "seconds", "40")
    c.field("after-stop", "service-running", "yes")
    c.shutdown("guest-shutdown")


def check_footprint(c):
    c.log_once("Opened /dev/watchdog - polling every 5 seconds", "info")
    c.armed()
    c.log_once("zarvik config changed, reloading", "info")
    c.field("stayed-up", "state", "active")
    c.footprint()
    c.log_once("Stopping watchdog timer", "info")
    c.stopped("daemon-exit")
    c.exit_status("daemon-started", 0, "0")
    c.shutdown("guest-shutdown")


def check_critical_load(c):
    c.log_once("Opened /dev/watchdog - polling every 5 seconds", "info")
    c.armed()
    t = c.log_once("Critical system load level, triggering reset!", "emerg")
    c.shutdown("guest-reset")
    c.expect(not c.run.results("init-shutdown"), "the reset went through init, not the watchdog")
    if c.hardware:
        # The daemon's 1-second request on the device: the device resets the
        # board (its WATCHDOG event) within 1.5 s of the emergency line.
        # The request reloads the device with the new timeout, which the
        # emulator's trace shows as the last feed before the reset.
        t_wd = c.event_time("WATCHDOG")
        if c.expect(t_wd is not None, "no WATCHDOG event: the device did not fire") and t is not None:
            delay = round(t_wd - t, 2)
            c.measures["emergency_to_device_reset_s"] = delay
            c.expect(delay <= 1.5, f"device reset {delay} s after the emergency line, wanted <= 1.5")
            last = c.last_feed(t_wd)
            if last is not None:
                c.measures["request_to_device_reset_s"] = round(t_wd - last, 3)
                c.expect(t_wd - last <= 1.5, f"device reset {t_wd - last:.2f} s after the request, wanted <= 1.5")
    else:
        c.expect("softdog: Initiating system reboot" in c.run.console(), "softdog did not fire")
    if t is not None and c.run.shutdown:
        delay = round(c.run.shutdown[0] - t, 2)
        c.measures["reset_delay_s"] = delay
        c.measures["reset_after_start_s"] = c.since(c.run.shutdown[0])
        c.expect(delay <= 6.0, f"reset {delay} s after the third high cycle, wanted <= 6")


def check_device_opened(c, bootstatus):
    _, f = c.run.result("wd-open")
    c.expect(f.get("identity") == HW_IDENTITY, f"feeder opened {f.get('identity')}, wanted {HW_IDENTITY}")
    c.expect(f.get("timeout") == "30", f"timeout {f.get('timeout')}, wanted 30")
    c.expect(f.get("bootstatus") == bootstatus, f"boot status {f.get('bootstatus')}, wanted {bootstatus}")
    c.measures["options"] = f.get("options")


def check_device_fed(c):
    """Fed every 5 s for 2 minutes: no reset; then 'V' and close: the timer
    stops and the board outlives the timeout by 10 s."""
    check_device_opened(c, "0")
    feeds = c.run.results("wd-feed")
    c.expect(len(feeds) == 25, f"{len(feeds)} feeds, wanted 25 (every 5 s for 120 s)")
    if len(feeds) >= 2:
        c.measures["fed_for_s"] = round(feeds[-1][0] - feeds[0][0], 1)
    c.field("wd-closed", "status", "0")
    c.field("wd-closed", "state", "inactive")
    c.field("after-close", "state", "inactive")
    c.field("after-close", "seconds", "40")
    c.expect(not c.run.results("fail=wd"), "the feeder was refused")
    c.expect(c.event_time("WATCHDOG") is None and c.event_time("RESET") is None,
             f"the device reset the board: {[e for _, e, _ in c.run.events]}")
    c.shutdown("guest-shutdown")


def check_device_unfed(c):
    """Fed for 10 s, then not: the device resets the board 30 s (+- 0.5 s)
    after the last feed, its WATCHDOG event before the RESET; after the boot
    the driver's boot status says the card reset it."""
    check_device_opened(c, "0")
    feeds = c.run.results("wd-feed")
    t_wd = c.event_time("WATCHDOG")
    t_reset = c.event_time("RESET")
    c.expect(t_wd is not None, "no WATCHDOG event: the device did not fire")
    c.expect(t_reset is not None, "the board was not reset")
    if feeds and t_wd is not None:
        # The last feed as the device saw it (the emulator's trace of the
        # driver's keepalive write), else as the feeder reported it.
        last = c.last_feed(t_wd)
        after = round(t_wd - (last if last is not None else feeds[-1][0]), 2)
        c.measures["last_feed_to_reset_s"] = after
        c.measures["last_feed_seen_by"] = "device" if last is not None else "feeder"
        c.expect(abs(after - 30) <= 0.5, f"reset {after} s after the last feed, wanted 30 +- 0.5")
    if t_wd is not None and t_reset is not None:
        c.expect(t_wd <= t_reset, "RESET came before the WATCHDOG event")
        c.measures["watchdog_event_to_reset_s"] = round(t_reset - t_wd, 3)
    t_after, after = c.run.result("after-reset")
    if c.expect(t_after is not None, "no second boot after the reset"):
        bs = after.get("bootstatus", "")
        c.expect(bs.isdigit() and int(bs) & 0x20 != 0,
                 f"boot status after the reset {bs}, wanted WDIOF_CARDRESET (32)")
        c.measures["bootstatus_after_reset"] = bs
        c.measures["reset_to_scenario_s"] = round(t_after - t_reset, 1) if t_reset is not None else None
    c.shutdown("guest-shutdown")


def check_no_watchdog(c):
    c.expect(any("watchdog-device=absent" in text for _, text in c.run.lines),
             "/dev/watchdog exists although softdog was not loaded")
    c.no_log("Opened /dev/watchdog - polling every 5 seconds")
    t = c.log_once("Critical system load level, triggering reset!", "emerg")
    c.expect(bool(c.run.results("init-shutdown")), "busybox init did not run its shutdown")
    c.shutdown("guest-reset")
    if t is not None and c.run.shutdown:
        c.measures["reset_delay_s"] = round(c.run.shutdown[0] - t, 2)
        c.measures["reset_after_start_s"] = c.since(c.run.shutdown[0])


def check_excluded(c):
    c.log_once("got board: [tl-wr1043nd]", "info")
    c.log_once("Running on TL-WR1043ND v1 - will not use hardware watchdog", "info")
    c.no_log("Opened /dev/watchdog - polling every 5 seconds")
    c.no_log("Stopping watchdog timer")
    c.field("after-start", "state", "inactive")
    c.field("after-start", "daemon-holds-watchdog", "no")
    c.field("daemon-exit", "gone", "yes")
    c.exit_status("daemon-started", 0, "143")  # 128 + SIGTERM: the default action
    c.shutdown("guest-shutdown")


CHECKS = {
    "lifecycle": check_lifecycle,
    "footprint": check_footprint,
    "critical-load": check_critical_load,
    "no-watchdog": check_no_watchdog,
    "excluded": check_excluded,
    "device-fed": check_device_fed,
    "device-unfed": check_device_unfed,
}


def extra_kernel_args(name):
    if name == "no-watchdog":
        return " initcall_blacklist=softdog_init"
    return ""


def hardware_watchdog(name):
    """The board has the i6300ESB plugged in, but for the scenario without
    a watchdog."""
    return name != "no-watchdog"


def boot(name, libc, deadline, arch, kernel, initrd, workdir, verbose, qemu):
    label = f"{name}-{libc}"
    rundir = os.path.join(workdir, "runs", arch, label)
    shutil.rmtree(rundir, ignore_errors=True)
    run = Run(name, libc, rundir)
    args = ["-M", "malta", "-m", "256", "-kernel", kernel, "-initrd", initrd,
            "-append", f"console=ttyS0 zv.scenario={name} zv.libc={libc}" + extra_kernel_args(name),
            "-nic", "none", "-vga", "none", "-display", "none", "-monitor", "none"]
    hardware = hardware_watchdog(name)
    if hardware:
        args += ["-device", "i6300esb", "-action", "watchdog=reset"]
    # A reset ends the guest, but where the scenario is the reset and the
    # boot after it. The device's own feeds are traced where it is the
    # subject.
    vm = VM(rundir, args, serials=("console", "results"), deadline=deadline,
            no_reboot=name != "device-unfed", qemu=qemu, say=lambda _: None,
            feeds=hardware and (name in DEVICE_SCENARIOS or name == "critical-load"))
    vm.start()
    shown = 0
    while vm.wait(0.2) is None:
        if verbose:
            for t, text in vm.lines("results")[shown:]:
                print(f"  [{label} {t:6.1f}] {text}", flush=True)
                shown += 1
    vm.kill()
    run.lines = [(round(t, 2), text) for t, text in vm.lines("results")]
    run.events = [(round(t, 3), e, d) for t, e, d in vm.events]
    run.feeds = vm.feeds()
    run.shutdown = next(((t, d.get("reason")) for t, e, d in run.events if e == "SHUTDOWN"), None)
    run.killed = vm.killed
    run.exit_code = vm.proc.returncode
    run.wall = round(vm.now(), 1)
    return run


def judge(run, deadline, arch):
    c = Checker(run, hardware_watchdog(run.name))
    t_boot, booted = run.result("booted")
    c.expect(t_boot is not None, "the board did not boot to rcS")
    order = {"mips": "big", "mipsel": "little"}[arch]
    c.expect(booted.get("byteorder") == order,
             f"userland byte order {booted.get('byteorder')}, wanted {order}")
    c.expect(booted.get("libc") == run.libc, f"the board ran the {booted.get('libc')} daemon, wanted {run.libc}")
    c.measures["boot_to_rcS_s"] = t_boot
    c.measures["guest_uptime_at_rcS_s"] = booted.get("uptime")
    c.expect(not run.killed, f"hard deadline of {deadline} s reached, guest killed")
    for f in run.failures():
        c.problems.append("guest reported " + f[len("RESULT "):])
    console = run.console()
    for bad in ("Kernel panic", "watchdog did not stop!", "Oops"):
        c.expect(bad not in console, f'console shows "{bad}"')
    if run.name != "critical-load" or c.hardware:
        c.expect("softdog: Initiating system reboot" not in console, "softdog fired")
    if c.hardware:
        _, wd = run.result("watchdog0")
        c.expect(wd.get("identity") == HW_IDENTITY,
                 f"/dev/watchdog is {wd.get('identity')}, wanted the {HW_IDENTITY}: the scenario does not count")
    CHECKS[run.name](c)
    c.measures["run_s"] = run.wall
    return c


def footprint_table(arch, verdicts, image):
    """The idle footprint measured on the board, per C library, with the
    sizes of the stripped files on the board."""
    rows = [(libc, c.measures) for (name, libc), c in verdicts.items()
            if name in ("lifecycle", "footprint") and "daemon_anon_kib" in c.measures
            and "floor_anon_kib" in c.measures]
    if not rows:
        return []
    out = [f"footprint on the {arch} board: idle after the fourth check cycle (lifecycle) or the first",
           "(footprint), KiB from smaps_rollup;",
           "private dirty = anonymous memory, as on a firmware's flash root (on the board's RAM root",
           "every file page counts as dirty: raw Private_Dirty in parentheses); sizes in bytes, stripped",
           f"  {'libc':13} {'linking':8} {'size':>7} {'floor':>6} {'Rss':>5} {'floor':>6}"
           f" {'private dirty':>14} {'floor':>11} {'difference':>10}"]
    for libc, m in sorted(rows):
        link = image.get("linking", {}).get(libc, "dynamic")
        out.append(f"  {libc:13} {link:8} {m['daemon_size']:>7} {m['floor_size']:>6} {m['daemon_rss_kib']:>5}"
                   f" {m['floor_rss_kib']:>6} {m['daemon_anon_kib']:>4} ({m['daemon_private_dirty_kib']:>5})"
                   f" {m['floor_anon_kib']:>3} ({m['floor_private_dirty_kib']:>4})"
                   f" {m['daemon_anon_kib'] - m['floor_anon_kib']:>+10}")
        for who in ("daemon", "floor"):
            if f"{who}_anon_by_mapping" in m:
                out.append(f"    {libc} {who}, anonymous KiB by mapping: {m[who + '_anon_by_mapping']}")
    return out


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--arch", choices=("mipsel", "mips"), default="mipsel")
    ap.add_argument("--jobs", type=int, default=2)
    ap.add_argument("--work", default=os.environ.get("ZV_BOARD_WORK", os.path.join(BOARD_DIR, "work")))
    ap.add_argument("--libc", action="append", default=[],
                    help="run only the daemons of these C libraries (default: every one in the image)")
    ap.add_argument("--verbose", "-v", action="store_true")
    ap.add_argument("--qemu", help="the emulator to run (default: qemu-system-ARCH from PATH, where"
                    " the board scripts put the mended one first)")
    ap.add_argument("scenarios", nargs="*")
    args = ap.parse_args()
    known = list(SCENARIOS)
    for n in args.scenarios:
        if n not in known:
            ap.error(f"unknown scenario {n}; known: {' '.join(known)}")
    qemu = args.qemu or shutil.which("qemu-system-" + args.arch)
    if not qemu:
        sys.exit(f"no qemu-system-{args.arch}")
    print(f"board {args.arch}: {qemu}: {qemu_version(qemu)}", flush=True)
    kernel = os.path.join(args.work, args.arch, "vmlinux")
    initrd = os.path.join(args.work, args.arch, "initramfs.gz")
    manifest = os.path.join(args.work, args.arch, "image.json")
    for p in (kernel, initrd, manifest):
        if not os.path.exists(p):
            sys.exit(f"missing {p}: run board/build-image.sh --arch {args.arch} first")
    with open(manifest) as f:
        image = json.load(f)
    libcs = image["libcs"]
    for l in args.libc:
        if l not in libcs:
            ap.error(f"the {args.arch} image has no {l} daemon (it has {' '.join(libcs)})")
    jobs = []
    for i, libc in enumerate(libcs):
        if args.libc and libc not in args.libc:
            continue
        for n in [k for k in known if k != "footprint"] if i == 0 else OTHER_LIBC_SCENARIOS[libc]:
            if n not in known:
                continue
            if not args.scenarios or n in args.scenarios:
                jobs.append((n, libc))
    # Longest first, so that the guests running side by side end together.
    jobs.sort(key=lambda j: -SCENARIOS[j[0]])

    t_all = time.monotonic()
    verdicts = {}
    with concurrent.futures.ThreadPoolExecutor(max_workers=args.jobs) as pool:
        futures = [pool.submit(boot, n, l, SCENARIOS[n], args.arch, kernel, initrd, args.work, args.verbose, qemu)
                   for n, l in jobs]
        for fut in concurrent.futures.as_completed(futures):
            run = fut.result()
            c = judge(run, SCENARIOS[run.name], args.arch)
            verdicts[(run.name, run.libc)] = c
            state = "PASS" if not c.problems else "FAIL"
            print(f"board {args.arch} {state} {run.name} ({run.libc}) in {run.wall:.0f} s: "
                  f"{json.dumps(c.measures)}", flush=True)
            for p in c.problems:
                print(f"    - {p}", flush=True)
            if c.problems:
                print(f"    (logs in {run.rundir})", flush=True)

    report = {f"{n}-{l}": {"ok": not verdicts[(n, l)].problems, "problems": verdicts[(n, l)].problems,
                           "measures": verdicts[(n, l)].measures} for n, l in jobs}
    with open(os.path.join(args.work, f"board-report-{args.arch}.json"), "w") as f:
        json.dump(report, f, indent=2)
    passed = sum(1 for j in jobs if not verdicts[j].problems)
    failed = len(jobs) - passed
    print(f"board {args.arch}: scenario times (s): " +
          ", ".join(f"{n} ({l}) {verdicts[(n, l)].run.wall:.0f}" for n, l in jobs))
    for line in footprint_table(args.arch, verdicts, image):
        print(line)
    print(f"board suite ({args.arch}) took {time.monotonic() - t_all:.0f} s "
          f"with {args.jobs} guests at a time")
    print(f"board {args.arch}: {passed} passed, {failed} failed")
    return 0 if failed == 0 else 1


if __name__ == "__main__":
    sys.exit(main())
