#!/usr/bin/env python3
"""Hours of random faults on one emulated router (board/router/pool.py: the
fault campaign's hangs, the services the tour kills, settings commits and
the router's job from jobs.py), at random moments, with healthy stretches
of random length between them and some overlapping the recovery of the one
before:
  - a second service killed while the daemon restarts the first;
  - a hang a few seconds after the router serves again after a reset;
  - a service killed in the cycle that reloads the settings;
  - beside a fault that leaves most of the router alone (the tunnel lost,
    the settings changed, a service killed), up to three others at a time
    that share nothing with it nor with each other.
Each fault's own oracle (its item's judge, in a thread) checks the daemon's
lines in order, which agent reset the board within what bound, and the
router serving again within its bound. Checked all the time besides:
  - a reset no fault in flight explains is a false reset;
  - the device's feeds (QEMU's own trace) never pause over 10 s while no
    fault that may stop them is in flight;
  - every "The ... process died, restarting" belongs to a fault that took
    that service down;
  - the daemon's descriptors and memory, read from the guest's /proc every
    minute, stay flat over each of its lives.

The seed comes first in the output; --seed replays the same draws. A line
per fault as it is injected and as it is judged; at the end, per fault:
count, held, min / median / p95 / max of each time; the false resets; the
longest feed pause while healthy. Exit status 0 only if everything held.

Records in RUNDIR (default board/work/router-mips/soak): records.jsonl (a
line per fault as it is judged), soak.json (the run: meta, faults, resets,
feed pauses, the daemon's readings, the summary), and the router's own logs
(console, syslog, QMP events, feeds.txt: the device's feeds). The trace the
feeds come from is given back to the disk as it is read. Draw the figure
with board/router/soakplot.py RUNDIR/soak.json OUT.png. SIGUSR1 writes the
run so far to RUNDIR/soak-so-far.json and prints its table; the run goes on.

Usage: soak.py --image DIR --key FILE --work DIR --duration 4h [--seed N]
"""

import argparse
import datetime
import json
import os
import random
import re
import shutil
import signal
import sys
import threading
import time
from statistics import median

import faults
import jobs
import pool
import tour
from pool import rnd, sh, in_order, DIED, DIED_RE, LOG_NAME
from tour import Router, say

FEED_GAP_BOUND = faults.FEED_GAP_BOUND
READ_EVERY = 60.0              # the daemon's /proc, when nothing may hang the console
SETTLED = 70.0                 # a daemon this old has reloaded its settings (its first cycle) and fed twice over
STRETCH = (3.0, 45.0)          # a healthy stretch between faults, seconds (longer than a cycle)
SIDE_STRETCH = (3.0, 30.0)     # between faults beside a longer one
BESIDE = 3                     # faults at most beside a longer one at a time
AFTER_SERVING = (0.0, 10.0)    # a hang this long after the router serves again
KINDS = [("single", 6), ("kill during a restart", 1), ("hang after serving", 1), ("kill during a reload", 1)]
DAEMON_READ = ("p=$(pidof zv_watchd) && set -- $p && [ $# -eq 1 ] && echo pid=$p boot=$(cut -d' ' -f1 /proc/uptime) "
               "started=$(cut -d' ' -f22 /proc/$p/stat) "
               "fds=$(ls /proc/$p/fd | wc -l) $(grep -E '^(VmRSS|RssAnon|VmData|VmSize):' /proc/$p/status "
               "| tr -d ' \\t' | sed 's/:/=/; s/kB$//')")


def shares_board(item):
    """Other faults may run beside it: it neither resets the board (but by
    an orderly reboot it plans) nor uses all of it."""
    return item.reset in (None, "kernel") and "board" not in item.needs


def parse_duration(text):
    m = re.fullmatch(r"(\d+(?:\.\d+)?)([smh]?)", text)
    if not m:
        raise argparse.ArgumentTypeError(f"a duration like 600, 10m or 4h, not {text}")
    return float(m.group(1)) * {"": 1, "s": 1, "m": 60, "h": 3600}[m.group(2)]


def pct(values, q):
    v = sorted(values)
    return v[min(len(v) - 1, max(0, int(round(q * (len(v) - 1)))))]


class Soak:
    def __init__(self, args, rundir):
        self.args = args
        self.rundir = rundir
        self.seed = args.seed
        self.rng = random.Random(self.seed)
        # The faults beside another draw from a stream of their own: whether
        # there is room for one depends on the router's timing, and the main
        # draws stay the same for a seed whatever it was.
        self.side_rng = random.Random(self.seed ^ 0x5eed)
        self.snapshot = threading.Event()
        self.pool = pool.items()
        self.recs = []
        self.lock = threading.Lock()
        self.threads = []
        self.readings = []
        self.r = None
        self.stop = threading.Event()
        self.jsonl = open(os.path.join(rundir, "records.jsonl"), "w")
        self.meta = {"seed": self.seed, "duration_s": args.duration, "pool": [i.name for i in self.pool],
                     "started": datetime.datetime.now(datetime.timezone.utc).isoformat(timespec="seconds"),
                     "bounds": {"fault_to_reset_s": pool.RESET_BOUND, "reset_to_serving_s": pool.SERVE_BOUND,
                                "fault_to_restart_s": [pool.RESTART_MIN, pool.RESTART_MAX],
                                "restart_to_serving_s": pool.BACK_BOUND, "feed_gap_s": FEED_GAP_BOUND}}

    # --- faults ---
    def in_flight(self, resetting=False):
        with self.lock:
            return [x for x in self.recs if x.get("t_done") is None and (not resetting or x["reset_expected"])]

    def phases(self, t):
        """Where t falls in the device's 5 s feed interval and in the daemon's
        30 s check cycle: the cycle runs just before every sixth feed after
        the one at arming (the lines of the current boot tell when that was)."""
        r = self.r
        boot = max(r.vm.boots())
        armed = [u for u, s in r.vm.lines("syslog", boot) if pool.ARMED in s and u <= t][-1:]
        feeds = [u for u in r.vm.feeds(boot) if u <= t]
        if not feeds:
            return None, None
        feed_phase = t - feeds[-1]
        if not armed or feeds[0] < armed[0] - 1:
            return rnd(feed_phase), None
        since = []
        for u in feeds:
            # Arming writes the reload register more than once (the open,
            # the new timeout): one tick's feed.
            if u >= armed[0] - 1 and (not since or u - since[-1] > 1.0):
                since.append(u)
        # The trace is switched on 5 s after the reset, about when the daemon
        # arms: its first feed is either seen or 5 s before the first seen.
        first = 0 if since[0] - armed[0] < 2.5 else 1
        i = first + len(since) - 1
        return rnd(feed_phase), rnd(((i - 5) % 6) * 5 + feed_phase)

    def start(self, item, kind):
        r = self.r
        rec = {"n": len(self.recs) + 1, "fault": item.name, "group": item.group, "scenario": kind,
               "reset_expected": item.reset, "takes_down": list(item.takes_down), "problems": []}
        t = item.inject(r)
        rec["t_fault"] = rnd(t)
        rec["feed_phase_s"], rec["cycle_phase_s"] = self.phases(t)
        with self.lock:
            self.recs.append(rec)
        say(f"[{t:8.1f}] #{rec['n']} {item.name} ({kind})")
        th = threading.Thread(target=self.judge, args=(item, t, rec), daemon=True)
        th.start()
        self.threads.append(th)
        return rec, th

    def judge(self, item, t, rec):
        try:
            item.judge(self.r, t, rec)
        except Exception as e:       # a judge's own fault is the fault's failure, not the run's
            rec["problems"].append(f"the judge failed: {e!r}")
        rec["t_done"] = rnd(self.r.now())
        rec["verdict"] = "held" if not rec["problems"] else "FAILED"
        times = ", ".join(f"{k[:-2].replace('_to_', '->').replace('_', ' ')} {v:.1f} s"
                          for k, v in rec.items() if k.endswith("_s") and isinstance(v, (int, float))
                          and not k.endswith("phase_s"))
        say(f"[{rec['t_done']:8.1f} ] #{rec['n']} {rec['fault']}: {rec['verdict']}"
            + (f"; {times}" if times else "") + (f" ({'; '.join(rec['problems'])})" if rec["problems"] else ""))
        with self.lock:
            self.jsonl.write(json.dumps(rec) + "\n")
            self.jsonl.flush()

    def draw(self, want, left, rng=None):
        """An item of the pool that `want` accepts, can end before the soak
        does, and is ready on the router now (a few draws, then none)."""
        cands = [i for i in self.pool if want(i) and getattr(i, "typical_s", 120) <= left]
        for _ in range(6):
            if not cands:
                return None
            item = (rng or self.rng).choice(cands)
            why = item.ready(self.r)
            if not why:
                return item
            say(f"[{self.r.now():8.1f}]   {item.name} not drawn: {'; '.join(why)}")
            cands = [i for i in cands if i is not item]
        return None

    def healthy(self, limit=180):
        """The router serves, the daemon runs with the device armed."""
        r = self.r
        end = time.monotonic() + limit
        while time.monotonic() < end and r.alive():
            if not pool.armed(r):
                s, d = faults.serving(r, r.now(), 20)
                if s is not None and d is not None:
                    return True
            time.sleep(1)
        return False

    def wait(self, threads):
        for th in threads:
            th.join()

    def scenario(self, kind, left):
        r = self.r
        is_kill = lambda i: i.group == "service" and not i.reset and len(i.takes_down) == 1 \
            and i.takes_down[0] in DIED
        if kind == "kill during a restart":
            a = self.draw(is_kill, left)
            if a is None:
                return False
            b = self.draw(lambda i: is_kill(i) and i.takes_down != a.takes_down, left - 90)
            if b is None:
                return False
            rec, th = self.start(a, kind)
            t_died, = in_order(r, [DIED[a.takes_down[0]]], rec["t_fault"], pool.RESTART_MAX + 10)
            if t_died is not None:
                time.sleep(self.rng.uniform(0.0, 0.3))     # its restart child still running
                _, th2 = self.start(b, kind)
                self.wait([th, th2])
            else:
                self.wait([th])
            return True
        if kind == "hang after serving":
            a = self.draw(lambda i: i.reset in ("hardware", "request", "kernel"), left - 60)
            if a is None:
                return False
            rec, th = self.start(a, kind)
            self.beside(a, rec, th, r.now() + left)      # the tunnel lost for good: its reboot is 15 minutes off
            self.wait([th])
            if rec.get("t_serving") is None or rec["problems"]:
                return True
            delay = self.rng.uniform(*AFTER_SERVING)
            time.sleep(max(0.0, rec["t_serving"] + delay - r.now()))
            b = self.draw(lambda i: i.group == "hang", left)
            if b is not None:
                _, th = self.start(b, kind)
                self.wait([th])
            return True
        if kind == "kill during a reload":
            item = self.draw(lambda i: "reload" in i.group, left)
        else:
            item = self.draw(lambda i: True, left)
        if item is None:
            return False
        rec, th = self.start(item, kind)
        self.beside(item, rec, th, r.now() + left)
        self.wait([th])
        return True

    def beside(self, main, rec, th, end):
        """While `main` runs, if it leaves most of the router alone: other
        faults that share nothing with it nor with each other, each after a
        stretch of its own, up to BESIDE at a time, none that resets the
        board, and each expected to end before main does (main stays the
        scenario's longest: the healthy stretch after it comes when it
        ends). Beside an orderly reboot that main plans, only those that
        end well before it. Returns when main and all of them have ended."""
        if not shares_board(main):
            return
        reboot_at = rec["t_fault"] + main.typical_s - 60 if main.reset == "kernel" else None
        kind = f"beside #{rec['n']}"
        sides = []                                   # (item, thread)
        drawn = set()                                # each at most once beside main
        while th.is_alive() and self.r.alive():
            th.join(self.side_rng.uniform(*SIDE_STRETCH))
            sides = [(i, t) for i, t in sides if t.is_alive()]
            if not th.is_alive() or len(sides) >= BESIDE:
                continue
            now = self.r.now()
            if reboot_at is not None:
                left = (min(end, reboot_at) - now) / 1.5
            else:
                left = min(end, rec["t_fault"] + main.typical_s) - now
            side = self.draw(lambda i: i.reset is None and i.name not in drawn
                             and not any(jobs.conflict(i, o) for o in [main] + [o for o, _ in sides]),
                             left, self.side_rng)
            if side is not None:
                drawn.add(side.name)
                sides.append((side, self.start(side, kind)[1]))
        self.wait([t for _, t in sides])

    # --- all the time ---
    def monitor(self):
        r = self.r
        seen = 0
        next_read = 0.0
        while not self.stop.wait(1.0):
            if self.snapshot.is_set():
                self.snapshot.clear()
                try:
                    self.report([], "soak-so-far.json")
                except Exception as e:        # the run goes on whatever a snapshot meets
                    say(f"the snapshot failed: {e!r}")
            events = [(t, e) for t, e, _ in list(r.events) if e in ("RESET", "WATCHDOG")]
            for t, e in events[seen:]:
                if not self.explained_reset(t):
                    say(f"[{t:8.1f}] FALSE {e}: no fault in flight explains it")
            seen = len(events)
            if r.now() >= next_read and not self.in_flight(resetting=True):
                next_read = r.now() + READ_EVERY
                out = sh(r, DAEMON_READ, 10)
                if out and out[0] == 0 and not self.in_flight(resetting=True):
                    kv = dict(w.split("=", 1) for w in out[1].split() if "=" in w)
                    try:
                        self.readings.append({"t": rnd(r.now()), "boot": len(r.vm.boots()) - 1,
                                              "pid": int(kv["pid"]), "uptime": float(kv["boot"]),
                                              "age": rnd(float(kv["boot"]) - int(kv["started"]) / 100),
                                              **{k: int(kv[k]) for k in ("fds", "VmRSS", "RssAnon", "VmData", "VmSize")
                                                 if k in kv}})
                    except (KeyError, ValueError):
                        pass

    def explained_reset(self, t):
        with self.lock:
            return any(x["reset_expected"] and x["t_fault"] - 0.5 <= t <= (x.get("t_done") or 1e12) + 1 for x in self.recs)

    def checks(self):
        """The run-long checks, over everything recorded."""
        r = self.r
        out = {}
        events = [(t, e) for t, e, _ in list(r.events) if e in ("RESET", "WATCHDOG")]
        out["resets"] = [{"t": rnd(t), "event": e, "explained": self.explained_reset(t)} for t, e in events]
        out["false_resets"] = [x for x in out["resets"] if not x["explained"]]
        # Feed pauses while nothing that may stop the feeds is in flight (a
        # fault that may reset the board, until it serves again and 10 s
        # more; the first boot until the daemon armed and 10 s more).
        armed = [t for t, s in r.vm.lines("syslog") if pool.ARMED in s]
        windows = [(0.0, (armed[0] if armed else r.now()) + 10)]
        for x in self.recs:
            if x["reset_expected"] or getattr(self.item(x["fault"]), "stops_feeding", False):
                windows.append((x["t_fault"], (x.get("t_done") or r.now()) + 10))
        feeds = r.vm.feeds()
        healthy = [(b - a, a, b) for a, b in zip(feeds, feeds[1:])
                   if not any(a < w1 and b > w0 for w0, w1 in windows)]
        worst = max(healthy) if healthy else (None, None, None)
        out["feeds"] = len(feeds)
        out["longest_healthy_feed_pause_s"] = rnd(worst[0], 3)
        out["longest_healthy_feed_pause_at"] = rnd(worst[1])
        out["healthy_feed_pauses_over_bound"] = [{"s": rnd(g, 3), "from": rnd(a)} for g, a, _ in healthy
                                                 if g > FEED_GAP_BOUND]
        # Every restart line belongs to a fault that took the service down.
        unexplained = []
        for t, s in r.vm.lines("syslog"):
            m = DIED_RE.search(s)
            if not m:
                continue
            svc = LOG_NAME.get(m.group(1), m.group(1))
            if not any(svc in x["takes_down"] + x.get("took_down", []) and x["t_fault"] <= t <= (x.get("t_done") or 1e12) + 5
                       for x in self.recs):
                unexplained.append({"t": rnd(t), "line": s})
        out["unexplained_restarts"] = unexplained
        # The daemon's descriptors and memory over each of its lives, from
        # when it has settled (its first cycle loads the settings: the heap
        # grows once): the lowest reading of the second half against that of
        # the first (a descriptor a cycle holds for a moment is not a leak).
        lives = {}
        for x in self.readings:
            if x["age"] >= SETTLED:
                lives.setdefault((x["boot"], x["pid"]), []).append(x)
        flat = []
        for (boot, pid), xs in sorted(lives.items()):
            if len(xs) < 4:
                continue
            h = len(xs) // 2
            row = {"boot": boot, "pid": pid, "readings": len(xs), "minutes": rnd((xs[-1]["t"] - xs[0]["t"]) / 60, 1)}
            for k in ("fds", "VmData", "RssAnon", "VmRSS"):
                if all(k in x for x in xs):
                    row[k] = [min(x[k] for x in xs[:h]), min(x[k] for x in xs[h:])]
            flat.append(row)
        out["daemon_lives"] = flat
        out["daemon_settled_across_lives"] = {
            k: [min(x[k] for x in xs), max(x[k] for x in xs)] for k in ("fds", "VmData", "RssAnon", "VmRSS")
            if (xs := [x for x in self.readings if x["age"] >= SETTLED and k in x])}
        out["daemon_growth"] = [f"{k} {row[k][0]} -> {row[k][1]} (boot {row['boot']})" for row in flat
                                for k, limit in (("fds", 0), ("VmData", 0), ("RssAnon", 8))
                                if k in row and row[k][1] - row[k][0] > limit]
        return out

    def item(self, name):
        return next((i for i in self.pool if i.name == name), None)

    # --- the run ---
    def run(self):
        self.started = started = time.monotonic()
        self.meta["emulator"] = tour.vm.qemu_version()
        self.r = r = Router(self.args.image, self.args.key, self.rundir, watchdog=True,
                            deadline=int(self.args.duration) + 1800, feeds=True)
        r.boot()
        say(f"[{r.now():8.1f}] router booting (ssh 127.0.0.1:{r.ssh_port}, DNS 127.0.0.1:{r.dns_port} tcp)")
        problems = []
        mon = threading.Thread(target=self.monitor, daemon=True)
        try:
            if not r.wait_console(120) or not self.healthy():
                problems.append("the router never served with the daemon armed")
            else:
                t0 = r.now()
                self.meta["t_start"] = rnd(t0)
                say(f"[{t0:8.1f}] serving, the device armed: faults for {self.args.duration:.0f} s")
                mon.start()
                end = t0 + self.args.duration
                while r.alive():
                    stretch = self.rng.uniform(*STRETCH)
                    kind = self.rng.choices([k for k, _ in KINDS], [w for _, w in KINDS])[0]
                    if r.now() + stretch >= end:
                        break
                    time.sleep(stretch)
                    left = end - r.now()
                    if not self.scenario(kind, left) and kind == "single":
                        time.sleep(min(30.0, max(0.0, end - r.now())))
                    if r.now() < end and not self.healthy():
                        problems.append(f"the router did not serve again at {r.now():.0f} s")
                        break
                self.wait(self.threads)
            if not r.alive():
                problems.append("the emulator ended" + (" at its deadline" if r.vm.killed else ""))
        finally:
            self.stop.set()
            if mon.is_alive():
                mon.join()
            r.shutdown()
        self.meta["wall_s"] = round(time.monotonic() - started, 1)
        return self.report(problems)

    def summary(self):
        classes = {}
        for x in self.recs:
            classes.setdefault(x["fault"], []).append(x)
        out = []
        for name, xs in classes.items():
            keys = sorted({k for x in xs for k, v in x.items() if k.endswith("_s") and isinstance(v, (int, float))
                           and not k.endswith("phase_s")})
            row = {"fault": name, "group": xs[0]["group"], "count": len(xs),
                   "held": sum(1 for x in xs if x.get("verdict") == "held"), "times": {}}
            for k in keys:
                v = [x[k] for x in xs if isinstance(x.get(k), (int, float))]
                row["times"][k] = {"n": len(v), "min": rnd(min(v)), "median": rnd(median(v)),
                                   "p95": rnd(pct(v, 0.95)), "max": rnd(max(v))}
            out.append(row)
        return out

    def report(self, problems, name="soak.json"):
        """The table and the run-long checks; the run's records in `name`.
        Any other name than soak.json is a snapshot of a run still going:
        its faults in flight have no verdict yet, and it ends no run."""
        final = name == "soak.json"
        problems = list(problems)
        if not final:
            self.meta["wall_s"] = round(time.monotonic() - self.started, 1)
            self.meta["so_far_s"] = rnd(self.r.now() - self.meta.get("t_start", 0.0))
        else:
            self.meta.pop("so_far_s", None)
        checks = self.checks()
        summary = self.summary()
        say("")
        say(f"{'fault':34} {'count':>5} {'held':>5}   time: min / median / p95 / max (s)")
        for row in summary:
            say(f"{row['fault']:34} {row['count']:5} {row['held']:5}")
            for k, v in row["times"].items():
                say(f"{'':36}{k[:-2].replace('_to_', ' -> ').replace('_', ' '):26} "
                    f"{v['min']:7.1f} {v['median']:7.1f} {v['p95']:7.1f} {v['max']:7.1f}")
        total = len(self.recs)
        held = sum(1 for x in self.recs if x.get("verdict") == "held")
        say(f"faults: {total}, held {held}; resets: {len([x for x in checks['resets'] if x['event'] == 'RESET'])}, "
            f"false resets: {len(checks['false_resets'])}")
        say(f"longest feed pause while healthy: {checks['longest_healthy_feed_pause_s']} s "
            f"(bound {FEED_GAP_BOUND:.0f} s; {checks['feeds']} feeds)")
        for row in checks["daemon_lives"]:
            say(f"daemon (boot {row['boot']}, pid {row['pid']}, {row['readings']} readings over {row['minutes']} min): "
                + ", ".join(f"{k} {a} -> {b}" for k, (a, b) in ((k, row[k]) for k in ("fds", "VmData", "RssAnon", "VmRSS")
                                                                  if k in row)))
        if checks["daemon_settled_across_lives"]:
            say("daemon, settled, over all its lives (lowest - highest): " + ", ".join(
                f"{k} {a}-{b}" for k, (a, b) in checks["daemon_settled_across_lives"].items()))
        if not checks["daemon_lives"]:
            say("daemon: no life long enough to judge its descriptors and memory (4 readings, a minute apart)")
        failed = [x for x in self.recs if x.get("verdict") != "held" and (final or x.get("verdict"))]
        problems += [f"#{x['n']} {x['fault']}: {'; '.join(x['problems'])}" for x in failed]
        problems += [f"false {x['event']} at {x['t']} s" for x in checks["false_resets"]]
        problems += [f"feeds paused {x['s']} s at {x['from']} s while healthy" for x in checks["healthy_feed_pauses_over_bound"]]
        problems += [f"a restart no fault explains at {x['t']} s: {x['line']}" for x in checks["unexplained_restarts"]]
        problems += [f"the daemon grew: {g}" for g in checks["daemon_growth"]]
        if total == 0 and final:
            problems.append("no fault ran")
        self.meta["records_bytes"] = self.disk()
        with self.lock:
            recs = [dict(x) for x in self.recs]
        with open(os.path.join(self.rundir, name + ".tmp"), "w") as f:
            json.dump({"meta": self.meta, "faults": recs, "checks": checks, "readings": self.readings,
                       "summary": summary, "problems": problems}, f, indent=1)
        os.rename(os.path.join(self.rundir, name + ".tmp"), os.path.join(self.rundir, name))
        for p in problems:
            say(f"  problem: {p}")
        if not final:
            flight = sum(1 for x in recs if not x.get("verdict"))
            say(f"so far ({self.meta['wall_s']:.0f} s): {total} faults, {flight} of them still in flight; "
                f"{len(problems)} problems; in {name}")
            return not problems
        say(f"soak took {self.meta['wall_s']:.0f} s; records {self.meta['records_bytes'] / 1e6:.1f} MB on disk "
            f"in {self.rundir}")
        arch = "" if self.r.arch == "mips" else f"--arch {self.r.arch} "
        say(f"replay: scripts/router.sh {arch}--soak {self.args.duration_text} --seed {self.seed}")
        say(f"router soak: {'PASSED' if not problems else f'FAILED ({len(problems)} problems)'}")
        return not problems

    def disk(self):
        total = 0
        for d, _, files in os.walk(self.rundir):
            for f in files:
                try:
                    total += os.stat(os.path.join(d, f)).st_blocks * 512
                except OSError:
                    pass
        return total


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--image", required=True)
    ap.add_argument("--key", required=True)
    ap.add_argument("--work", required=True)
    ap.add_argument("--duration", required=True)
    ap.add_argument("--seed", type=int, default=None)
    args = ap.parse_args()
    args.duration_text = args.duration
    args.duration = parse_duration(args.duration)
    if args.seed is None:
        args.seed = random.SystemRandom().randrange(1 << 32)
    say(f"soak: seed {args.seed} (replay: --seed {args.seed}), {args.duration_text} of faults")
    rundir = os.path.join(args.work, "soak")
    shutil.rmtree(rundir, ignore_errors=True)
    os.makedirs(rundir)
    soak = Soak(args, rundir)
    signal.signal(signal.SIGUSR1, lambda *_: soak.snapshot.set())
    ok = soak.run()
    sys.exit(0 if ok else 1)


if __name__ == "__main__":
    main()
