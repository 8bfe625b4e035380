#!/usr/bin/env python3
"""Hangs the emulated router every way a router hangs, one fault at a time,
and times how it comes back.

One router (board/router/build-image.sh, either byte order: the image's
arch file names the emulator; the i6300ESB as /dev/watchdog, no
-no-reboot, panic=0) takes the faults one after the other: each row starts
on a router that serves (an ssh login and a DNS answer from the host's own
clients, the daemon running, the device armed), breaks it from the serial
console, and measures on the host's clock:

  fault -> reset      the QMP RESET event after the fault;
  what reset it       "the hardware watchdog" (WATCHDOG then RESET),
                      "the daemon's request" (its "Critical system load
                      level, triggering reset!" line, then WATCHDOG: the
                      1-second timeout it sets on the device), "the kernel"
                      (RESET alone: a reboot), or "nothing";
  reset -> serving    the first good ssh login and the first DNS answer;
  the last feed       the device's last keepalive before the reset, from
                      QEMU's trace of the device's registers;
  the boot's stages   the kernel's first line, /init, rcS's marks, the
                      daemon arming the device again;
and reads /sys/class/watchdog/watchdog0/bootstatus after the boot (32 after
the device's reset, 0 otherwise). A row counts only on a router whose
watchdog0 is the i6300ESB. The hard lockup is tried once more on a router
of its own with softdog as its only watchdog, which cannot catch it.

Bounds: a hang resets the board within 31 s of the fault (the 30 s timeout,
and the emulated device's clock runs 0.66 % slow); ssh and DNS answer within
15 s of the reset.

It prints each step as it happens, then a table and the worst case, and
exits 0 only if every row held. Records: RUNDIR/records.json (redraw the
picture with board/router/timeline.py RUNDIR/records.json OUT.png).

Usage: faults.py --image DIR --key FILE --work DIR [--quick] [--only NAME...]
"""

import argparse
import datetime
import json
import os
import re
import shutil
import sys
import threading
import time
from statistics import median

import tour
from tour import Router, dns_query, say, LOCAL_NAME, LOCAL_ADDR

RESET_BOUND = 31.0        # fault -> reset, for a hang
SERVE_BOUND = 15.0        # reset -> first ssh login, first DNS answer
REQUEST_BOUND = 2.0       # the daemon's critical-load line -> WATCHDOG (its 1 s timeout)
LOAD_BOUND = 3 * tour.CHECK_CYCLE + 10     # load at the limit -> that line: 3 check cycles
FEED_GAP_BOUND = 10.0     # the longest pause between two feeds under a healthy load
CRITICAL = "Critical system load level, triggering reset!"
IDENTITY = "i6300ESB timer"
BOOT_MARKS = [            # (name, port, text) in the order a boot passes them
    ("kernel", "console", "Linux version"),
    ("init", "console", "Run /init as init process"),
    ("rcS", "console", "rcS: start"),
    ("network", "console", "rcS: network up"),
    ("dnsmasq", "console", "rcS: S20dnsmasq started"),
    ("dropbear", "console", "rcS: S30dropbear started"),
    ("rcS done", "console", "rcS: S99zv_watchd started"),
    ("daemon armed", "syslog", "Opened /dev/watchdog"),
]
KTIME_RE = re.compile(r"^\[\s*(\d+\.\d+)\]")
UPTIME_RE = re.compile(r"\(up (\d+\.\d+) s\)")


class Fault:
    """One row: `inject` is typed on the console (it may never return);
    `expect` names what should reset the board: "hardware", "request",
    "kernel", "none" (no reset), or "any" (back, whichever way); `wait` is
    how long a reset may take to come."""

    def __init__(self, name, how, inject, expect, wait, note=""):
        self.name, self.how, self.inject, self.expect, self.wait, self.note = name, how, inject, expect, wait, note


LKDTM = "echo {} > /sys/kernel/debug/provoke-crash/DIRECT"
FAULTS = {f.name: f for f in [
    Fault("daemon killed", "kill -9 the daemon", "kill -9 $(pidof zv_watchd)", "hardware", 45,
          "the device stays armed"),
    Fault("daemon frozen", "kill -STOP the daemon", "kill -STOP $(pidof zv_watchd)", "hardware", 45),
    Fault("kernel panic", "echo c > /proc/sysrq-trigger (panic=0)", "echo c > /proc/sysrq-trigger", "hardware", 45),
    Fault("hard lockup", "LKDTM HARDLOCKUP (interrupts off)", LKDTM.format("HARDLOCKUP"), "hardware", 45),
    Fault("soft lockup", "LKDTM SOFTLOCKUP", LKDTM.format("SOFTLOCKUP"), "hardware", 45),
    Fault("memory exhausted", "memhog until the OOM killer acts (no swap)",
          "/usr/libexec/memhog > /dev/null &", "any", 60),
    Fault("fork bomb", "64 busy children, one per 100 ms",
          "/usr/libexec/forkbomb 64 100 600 > /dev/null &", "any", 320),
    Fault("critical load", "/proc/loadavg bound to '16.00 16.00 16.00 2/64 123'",
          "echo '16.00 16.00 16.00 2/64 123' > /tmp/loadavg; mount --bind /tmp/loadavg /proc/loadavg",
          "request", LOAD_BOUND + 10),
    Fault("healthy load", "6 busy loops and a dd loop, under the limit", None, "none", 0),
    Fault("orderly reboot", "/etc/init.d/zv_watchd stop; reboot",
          "/etc/init.d/zv_watchd stop; reboot", "kernel", 60),
    Fault("softdog only: hard lockup", "LKDTM HARDLOCKUP, softdog the only watchdog",
          LKDTM.format("HARDLOCKUP"), "none", 90),
]}
FULL = list(FAULTS)
QUICK = ["daemon killed", "kernel panic", "hard lockup", "healthy load"]
RESET_BY = {"hardware": "the hardware watchdog", "request": "the daemon's request",
            "kernel": "the kernel", "none": "nothing"}


def rnd(v, n=2):
    return None if v is None else round(v, n)


def serving(r, t_from, limit):
    """Probes ssh and DNS from the host until both answer; their times
    (the end of the first good attempt), None for one that did not. A
    new attempt starts every half second (DNS: quarter) without waiting
    for the ones under way: an attempt made while the guest's network is
    not up yet waits on the user-mode network's retransmissions, and
    would hide the moment the service is there."""
    got = {}
    lock = threading.Lock()

    def attempt(name, try_once):
        if try_once():
            t = r.now()
            with lock:
                if name not in got or t < got[name]:
                    got[name] = t

    def probe(name, try_once, every):
        running = []
        while r.now() - t_from < limit and r.alive() and name not in got:
            running = [t for t in running if t.is_alive()]
            if len(running) < 16:
                t = threading.Thread(target=attempt, args=(name, try_once), daemon=True)
                t.start()
                running.append(t)
            time.sleep(every)
        for t in running:
            t.join()

    probes = [threading.Thread(target=probe, args=(
                  "ssh", lambda: r.ssh("echo", "login-ok", timeout=20)[1] == "login-ok", 0.5)),
              threading.Thread(target=probe, args=(
                  "dns", lambda: dns_query(r.dns_port, LOCAL_NAME, timeout=2) == [LOCAL_ADDR], 0.25))]
    for t in probes:
        t.start()
    for t in probes:
        t.join()
    return got.get("ssh"), got.get("dns")


class Campaign:
    def __init__(self, args, rundir):
        self.args = args
        self.rundir = rundir
        self.records = []
        self.r = None
        self.meta = {"started": datetime.datetime.now().isoformat(timespec="seconds"),
                     "quick": args.quick, "bounds": {"fault_to_reset_s": RESET_BOUND,
                                                     "reset_to_serving_s": SERVE_BOUND,
                                                     "request_to_watchdog_s": REQUEST_BOUND,
                                                     "feed_gap_s": FEED_GAP_BOUND}}

    # --- the router ---
    def new_router(self, name, watchdog):
        d = os.path.join(self.rundir, name)
        os.makedirs(d)
        r = Router(self.args.image, self.args.key, d, watchdog=watchdog, deadline=self.args.deadline,
                   feeds=watchdog)
        r.boot()
        self.meta.setdefault("emulator", None)
        return r

    def step(self, r, text):
        say(f"[{r.now():7.1f}] {text}")

    def serving(self, r, t_from, limit):
        return serving(r, t_from, limit)

    def ready(self, r, want_identity=IDENTITY):
        """The router serves, its daemon runs and the device is armed;
        problems, if any."""
        problems = []
        if not r.wait_console(90):
            return ["the console never answered"]
        _, ident = r.sh("cat /sys/class/watchdog/watchdog0/identity 2>&1")
        if ident != want_identity:
            problems.append(f"watchdog0 is \"{ident}\", not \"{want_identity}\"")
        for _ in range(60):
            _, out = r.sh("pidof zv_watchd >/dev/null && cat /sys/class/watchdog/watchdog0/state")
            if out == "active":
                break
            time.sleep(1)
        else:
            problems.append("the daemon is not running with the device armed")
        t = r.now()
        if r.vm.want_feeds:
            # The device's feeds are seen (QEMU's trace is on again after a boot).
            end = time.monotonic() + 30
            while not r.vm.feeds(t) and time.monotonic() < end:
                time.sleep(0.2)
            if not r.vm.feeds(t):
                problems.append("no feed of the device seen")
        s, d = self.serving(r, t, 30)
        if s is None or d is None:
            problems.append("the router does not serve (ssh %s, DNS %s)" % ("ok" if s else "no", "ok" if d else "no"))
        return problems

    def boot_marks(self, r, t_reset):
        marks = {}
        for name, port, text in BOOT_MARKS:
            for t, line in r.vm.lines(port, t_reset):
                if text in line:
                    m = KTIME_RE.match(line) or UPTIME_RE.search(line)
                    marks[name] = {"t": rnd(t), "uptime": float(m.group(1)) if m else None}
                    break
        return marks

    # --- a row ---
    def run_row(self, f):
        softdog = f.name.startswith("softdog")
        if softdog:
            r = self.new_router("softdog-only", watchdog=False)
            self.step(r, "a router of its own, no i6300ESB: softdog is watchdog0")
        else:
            r = self.r
        try:
            self.row_on(r, f, softdog)
        finally:
            if softdog:
                r.vm.kill()

    def row_on(self, r, f, softdog):
        rec = {"fault": f.name, "how": f.how, "expected": RESET_BY.get(f.expect, "a reset or nothing"),
               "guest": os.path.basename(r.rundir), "problems": []}
        self.records.append(rec)
        started = time.monotonic()
        self.step(r, f"{f.name}: the router serves, the daemon armed the device?")
        problems = self.ready(r, "Software Watchdog" if softdog else IDENTITY)
        if problems:
            rec["problems"] += problems
            rec["verdict"] = "not run"
            self.step(r, f"{f.name}: NOT RUN: {'; '.join(problems)}")
            return
        if f.name == "healthy load":
            self.healthy_load(r, rec)
        else:
            self.hang(r, f, rec)
        rec["row_wall_s"] = round(time.monotonic() - started, 1)
        rec["verdict"] = "held" if not rec["problems"] else "FAILED"
        self.step(r, f"{f.name}: {rec['verdict']}" + (f" ({'; '.join(rec['problems'])})" if rec["problems"] else ""))

    def hang(self, r, f, rec):
        p = rec["problems"]
        t_fault = r.now()
        rec["t_fault"] = rnd(t_fault)
        rec["wait_s"] = f.wait
        r.vm.send(f.inject + "\n")
        self.step(r, f"{f.name}: fault: {f.inject}")
        after_oom = None
        if f.name == "memory exhausted":
            # Back either way: the OOM killer's victim was not needed (the
            # router serves on), a service (the daemon starts it again), or
            # the daemon (the device resets the board within its timeout).
            t_oom = r.vm.wait_line("console", "Out of memory", t_fault, f.wait)
            rec["t_oom"] = rnd(t_oom)
            if t_oom is not None:
                self.step(r, f"{f.name}: the OOM killer acted {t_oom - t_fault:.1f} s after the fault")
                after_oom = self.serving(r, t_oom, 150)
            t_reset = r.vm.wait_event("RESET", t_fault, max(0.0, (t_oom or t_fault) + 35 - r.now()))
        else:
            t_reset = r.vm.wait_event("RESET", t_fault, f.wait)
        wd = [t for t, e, _ in r.events if e == "WATCHDOG" and t >= t_fault and (t_reset is None or t <= t_reset)]
        crit = r.vm.wait_line("syslog", CRITICAL, t_fault, 0)
        if crit is None and f.expect == "request" and t_reset is not None:
            # Sent before the reset; the host's reader may be behind.
            crit = r.vm.wait_line("syslog", CRITICAL, t_fault, 10)
        rec["t_watchdog"] = rnd(wd[0]) if wd else None
        rec["t_reset"] = rnd(t_reset)
        rec["t_critical_line"] = rnd(crit)
        feeds = r.vm.feeds() if r.vm.want_feeds else None
        if feeds is not None:
            before = [t for t in feeds if t <= (t_reset if t_reset is not None else r.now())]
            rec["t_last_feed"] = rnd(before[-1]) if before else None
            rec["feeds"] = [rnd(t, 3) for t in before if t >= t_fault - 12]
        if f.name == "daemon killed":
            rec["did_not_stop"] = r.vm.wait_line("console", "watchdog did not stop!", t_fault, 5) is not None
            if not rec["did_not_stop"]:
                p.append("the kernel did not log \"watchdog did not stop!\"")
        if f.name == "memory exhausted":
            killed = [re.search(r"Killed process \d+ \((\S+)\)", s) for _, s in r.vm.lines("console", t_fault)]
            rec["oom_killed"] = [m.group(1) for m in killed if m]
            self.step(r, f"{f.name}: the OOM killer killed {', '.join(rec['oom_killed']) or 'nothing it named'}")
        # The daemon's request: its line before the device's event, or the
        # device's own record of it, a reload within REQUEST_BOUND of the
        # event (the request reloads the device with 1 s; the trace shows it
        # as the last feed; both times are the emulator's). The record
        # settles it where the line's host time came late (a guest or host
        # too busy to pass it on at once); a trace read behind only makes the
        # last feed look older, never newer. A hang leaves the device the
        # 30 s since its last keepalive.
        last = rec.get("t_last_feed")
        if t_reset is None:
            by = "nothing"
        elif wd:
            request = (last is not None and wd[0] - last <= REQUEST_BOUND) or \
                (crit is not None and crit <= wd[0])
            by = "the daemon's request" if request else "the hardware watchdog"
        else:
            by = "the kernel"
        rec["reset_by"] = by
        if t_reset is not None:
            rec["fault_to_reset_s"] = rnd(t_reset - t_fault)
            self.step(r, f"{f.name}: RESET {t_reset - t_fault:.2f} s after the fault, by {by}"
                      + (f"; last feed {t_reset - rec['t_last_feed']:.2f} s before it" if rec.get("t_last_feed") else ""))
        elif after_oom is not None:
            self.step(r, f"{f.name}: no reset within 35 s of the OOM killer")
        else:
            self.step(r, f"{f.name}: no reset within {f.wait} s")
        # What should have happened.
        if f.expect == "hardware":
            # t_fault is taken before the command is sent, so fault -> reset
            # as measured also holds the time the guest took to act on it. The
            # last feed came before the hang took hold: reset - last feed
            # (the emulator's times) bounds the true fault -> reset as well.
            proven = t_reset is not None and (
                t_reset - t_fault <= RESET_BOUND or (last is not None and t_reset - last <= RESET_BOUND))
            if by != "the hardware watchdog":
                p.append(f"reset by {by}, wanted the hardware watchdog")
            elif not proven:
                p.append(f"reset {t_reset - t_fault:.1f} s after the fault"
                         + (f" and {t_reset - last:.1f} s after the last feed" if last is not None else "")
                         + f", bound {RESET_BOUND:.0f} s")
        elif f.expect == "request":
            if by != "the daemon's request":
                p.append(f"reset by {by}, wanted the daemon's request")
            elif crit is None:
                p.append("the device's 1-second reset without the daemon's critical-load line")
            else:
                rec["request_to_watchdog_s"] = rnd(wd[0] - crit)
                if f.name == "critical load" and crit - t_fault > LOAD_BOUND:
                    p.append(f"the request {crit - t_fault:.0f} s after the load reached the limit, "
                             f"bound {LOAD_BOUND} s (3 check cycles)")
                # The line's host time comes after the request: a late line
                # makes this shorter, never longer.
                if wd[0] - crit > REQUEST_BOUND:
                    p.append(f"WATCHDOG {wd[0] - crit:.2f} s after the request, bound {REQUEST_BOUND} s")
        elif f.expect == "kernel":
            if by != "the kernel":
                p.append(f"reset by {by}, wanted the kernel's reboot alone")
        elif f.expect == "none":
            if t_reset is not None:
                p.append(f"reset by {by}, wanted none")
            rec["fault_to_serving_s"] = None
            return
        elif f.expect == "any" and by == "the kernel":
            p.append("reset without the watchdog")
        elif f.expect == "any" and t_reset is None and after_oom is None:
            p.append(f"no reset within {f.wait} s")
            return
        self.back(r, f, rec, t_fault, t_reset, after_oom)

    def back(self, r, f, rec, t_fault, t_reset, answers=None):
        p = rec["problems"]
        if t_reset is not None or answers is None:
            answers = self.serving(r, t_reset if t_reset is not None else t_fault, 60)
        s, d = answers
        rec["t_first_ssh"], rec["t_first_dns"] = rnd(s), rnd(d)
        if s is None or d is None:
            p.append("not serving again (ssh %s, DNS %s)" % ("ok" if s else "no", "ok" if d else "no"))
            if r.alive():
                self.step(r, f"{f.name}: forcing a reset through QMP to go on")
                r.vm.qmp("system_reset")
                time.sleep(2)
            return
        rec["fault_to_serving_s"] = rnd(max(s, d) - t_fault)
        if t_reset is None:
            self.step(r, f"{f.name}: serving without a reset: ssh {s - t_fault:.1f} s, DNS {d - t_fault:.1f} s after the fault")
            return
        rec["reset_to_ssh_s"], rec["reset_to_dns_s"] = rnd(s - t_reset), rnd(d - t_reset)
        self.step(r, f"{f.name}: back: first ssh login {s - t_reset:.1f} s, first DNS answer {d - t_reset:.1f} s after the reset")
        for what, t in (("ssh", s), ("DNS", d)):
            if t - t_reset > SERVE_BOUND:
                p.append(f"first {what} answer {t - t_reset:.1f} s after the reset, bound {SERVE_BOUND:.0f} s")
        armed = r.vm.wait_line("syslog", "Opened /dev/watchdog", t_reset, 60)
        rec["boot"] = self.boot_marks(r, t_reset)
        if armed is None:
            p.append("the daemon did not arm the device again")
        if r.wait_console(60):
            _, bs = r.sh("cat /sys/class/watchdog/watchdog0/bootstatus")
            rec["bootstatus"] = int(bs) if bs.isdigit() else bs
            want = 32 if rec["reset_by"] in ("the hardware watchdog", "the daemon's request") else 0
            if rec["bootstatus"] != want:
                p.append(f"bootstatus {bs}, wanted {want}")
        else:
            p.append("the console did not answer after the boot")

    def healthy_load(self, r, rec):
        p = rec["problems"]
        duration = 75 if self.args.quick else 300
        rec["how"] = f"6 busy loops and a dd loop for {duration} s, under the limit"
        r.sh("rm -f /tmp/load.pids; for i in 1 2 3 4 5 6; do (while :; do :; done) & echo $! >> /tmp/load.pids; done; "
             "(while :; do dd if=/dev/zero of=/tmp/io bs=64k count=256 2>/dev/null; rm -f /tmp/io; done) & "
             "echo $! >> /tmp/load.pids")
        t_fault = r.now()
        rec["t_fault"] = rnd(t_fault)
        self.step(r, f"healthy load: started for {duration} s")
        probes = []
        while r.now() - t_fault < duration and r.alive():
            t = r.now()
            ok_ssh = r.ssh("echo", "login-ok", timeout=20)[1] == "login-ok"
            t_s = r.now()
            ok_dns = dns_query(r.dns_port, LOCAL_NAME, timeout=5) == [LOCAL_ADDR]
            t_d = r.now()
            probes.append({"t": rnd(t), "ssh": ok_ssh, "ssh_s": rnd(t_s - t), "dns": ok_dns, "dns_s": rnd(t_d - t_s)})
            if not (ok_ssh and ok_dns):
                self.step(r, f"healthy load: ssh {'ok' if ok_ssh else 'FAILED'}, DNS {'ok' if ok_dns else 'FAILED'}")
            time.sleep(max(0.0, 5 - (r.now() - t)))
        _, load = r.sh("cat /proc/loadavg")
        t_end = r.now()
        r.sh("kill $(cat /tmp/load.pids); rm -f /tmp/load.pids /tmp/io")
        rec["t_end"] = rnd(t_end)
        rec["loadavg_at_end"] = load
        rec["probes"] = probes
        feeds = [t for t in r.vm.feeds() if t_fault - 5 <= t <= t_end]
        gaps = [b - a for a, b in zip(feeds, feeds[1:])]
        rec["feeds"] = [rnd(t, 3) for t in feeds]
        rec["max_feed_gap_s"] = rnd(max(gaps)) if gaps else None
        rec["reset_by"] = "nothing"
        events = [(t, e) for t, e, _ in r.events if t >= t_fault and e in ("WATCHDOG", "RESET")]
        bad = [x for x in probes if not (x["ssh"] and x["dns"])]
        rec["ssh_worst_s"] = max(x["ssh_s"] for x in probes) if probes else None
        rec["dns_worst_s"] = max(x["dns_s"] for x in probes) if probes else None
        self.step(r, f"healthy load: loadavg {load}; {len(probes)} probes, {len(bad)} failed; worst login "
                  f"{rec['ssh_worst_s']} s, worst DNS {rec['dns_worst_s']} s; {len(feeds)} feeds, longest pause "
                  f"{rec['max_feed_gap_s']} s")
        if events:
            p.append(f"{events[0][1]} at {events[0][0] - t_fault:.1f} s under a healthy load")
        if bad or not probes:
            p.append(f"{len(bad)} of {len(probes)} probes failed")
        if rec["max_feed_gap_s"] is None or rec["max_feed_gap_s"] > FEED_GAP_BOUND:
            p.append(f"feeds paused {rec['max_feed_gap_s']} s, bound {FEED_GAP_BOUND:.0f} s")
        try:
            if float(load.split()[1]) >= 15.0:
                p.append(f"the load reached the limit: {load}")
        except (IndexError, ValueError):
            p.append(f"cannot read the load: {load}")

    # --- the whole campaign ---
    def save(self):
        with open(os.path.join(self.rundir, "records.json"), "w") as f:
            json.dump({"meta": self.meta, "rows": self.records}, f, indent=1)

    def run(self, names):
        started = time.monotonic()
        arch = tour.image_arch(self.args.image)
        self.meta["arch"] = arch
        self.meta["emulator"] = tour.vm.qemu_version("qemu-system-" + arch)
        self.r = self.new_router("router", watchdog=True)
        self.step(self.r, f"router booting (ssh 127.0.0.1:{self.r.ssh_port}, DNS 127.0.0.1:{self.r.dns_port} tcp)")
        try:
            for name in names:
                if not self.r.alive() and not name.startswith("softdog"):
                    self.records.append({"fault": name, "verdict": "not run", "problems": ["the router is gone"]})
                    continue
                try:
                    self.run_row(FAULTS[name])
                except RuntimeError as e:
                    self.records[-1]["problems"].append(str(e))
                    self.records[-1]["verdict"] = "FAILED"
                    say(f"  {name}: {e}")
                self.save()
        finally:
            self.r.shutdown()
        self.meta["wall_s"] = round(time.monotonic() - started, 1)
        ok = self.report()
        self.save()
        return ok

    def boot_summary(self):
        """Where a boot after a reset spends its time: the median, over the
        rows, of each stage's host time after the reset (and the kernel's or
        rcS's own clock where the line carries it)."""
        boots = [r for r in self.records if r.get("boot") and r.get("t_reset") is not None]
        if not boots:
            return
        stages = []
        for name, _, _ in BOOT_MARKS:
            host = [r["boot"][name]["t"] - r["t_reset"] for r in boots if name in r["boot"]]
            up = [r["boot"][name]["uptime"] for r in boots if r["boot"].get(name, {}).get("uptime") is not None]
            if host:
                stages.append((name, median(host), median(up) if up else None))
        for key, name in (("t_first_dns", "first DNS answer"), ("t_first_ssh", "first ssh login")):
            host = [r[key] - r["t_reset"] for r in boots if r.get(key) is not None]
            if host:
                stages.append((name, median(host), None))
        self.meta["boot_medians"] = {n: {"after_reset_s": rnd(h), "uptime_s": rnd(u)} for n, h, u in stages}
        say(f"a boot after a reset, median of {len(boots)} (seconds after the reset; the guest's own clock):")
        say("  " + ", ".join(f"{n} {h:.1f}" + (f" ({u:.1f})" if u is not None else "") for n, h, u in stages))

    def report(self):
        def cell(rec, key):
            v = rec.get(key)
            return f"{v:6.1f}" if isinstance(v, (int, float)) else "     -"
        say("")
        say(f"{'fault':27} {'reset by':22} {'->reset':>7} {'->ssh':>6} {'->DNS':>6} {'->serve':>7} {'feed->':>6} verdict")
        for rec in self.records:
            last = rec.get("t_last_feed")
            reset = rec.get("t_reset")
            lf = f"{reset - last:6.1f}" if last is not None and reset is not None else "     -"
            say(f"{rec['fault']:27} {rec.get('reset_by', '-'):22} {cell(rec, 'fault_to_reset_s')} "
                f"{cell(rec, 'reset_to_ssh_s')} {cell(rec, 'reset_to_dns_s')}  {cell(rec, 'fault_to_serving_s')} "
                f"{lf} {rec.get('verdict')}")
        say("(seconds: fault -> reset, reset -> first ssh login, reset -> first DNS answer, fault -> serving "
            "again, last feed -> reset)")
        for key, what, hangs in (("fault_to_reset_s", "fault -> reset (hangs)", True),
                                 ("reset_to_ssh_s", "reset -> ssh", False), ("reset_to_dns_s", "reset -> DNS", False),
                                 ("fault_to_serving_s", "fault -> serving (hangs)", True),
                                 ("fault_to_serving_s", "fault -> serving (any row)", False)):
            rows = [r for r in self.records if isinstance(r.get(key), (int, float))
                    and not (hangs and r.get("reset_by") != "the hardware watchdog")]
            if rows:
                w = max(rows, key=lambda r: r[key])
                say(f"worst {what}: {w[key]:.1f} s ({w['fault']})")
        self.boot_summary()
        failed = [r for r in self.records if r.get("verdict") != "held"]
        say(f"campaign took {self.meta['wall_s']:.0f} s; records: {os.path.join(self.rundir, 'records.json')}")
        say(f"router faults: {'PASSED' if not failed else f'FAILED ({len(failed)} rows)'}")
        return not failed


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--image", required=True)
    ap.add_argument("--key", required=True)
    ap.add_argument("--work", required=True)
    ap.add_argument("--quick", action="store_true")
    ap.add_argument("--only", nargs="+", choices=FULL, metavar="FAULT")
    ap.add_argument("--deadline", type=int, default=None, help="hard deadline per guest, seconds")
    args = ap.parse_args()
    names = args.only or (QUICK if args.quick else FULL)
    if args.deadline is None:
        args.deadline = 900 if args.quick else 3000
    rundir = os.path.join(args.work, "faults")
    shutil.rmtree(rundir, ignore_errors=True)
    os.makedirs(rundir)
    say(f"fault campaign on the {tour.image_arch(args.image)} router: {', '.join(names)}")
    ok = Campaign(args, rundir).run(names)
    sys.exit(0 if ok else 1)


if __name__ == "__main__":
    main()
