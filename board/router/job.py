#!/usr/bin/env python3
"""Runs every item of the router's job (board/router/jobs.py) once on one
emulated router, overlapping the items that share nothing on it.

The router boots with the image's settings (all seven services and the
tunnel's route watched). Items start in the planned order (jobs.all_items):
an item starts when nothing running shares what it needs ("board": every
thing) and no item before it still waits for something it needs; an item
expected to reboot the router holds back any item that would not be done
before that reboot. Before an item starts, its preconditions must hold
(waited for up to two minutes, else it is "not run").

It prints a line per step as it happens, then a table (item, outcome,
times, verdict); records in RUNDIR/records.json. Exit status 0 only if
every item held and every reset was one an item asked for.

Usage: job.py --image DIR --key FILE --work DIR [--only NAME...]
"""

import argparse
import datetime
import json
import os
import shutil
import sys
import threading
import time

import jobs
from tour import Router, say

READY_WAIT = 120.0


class Runner:
    def __init__(self, args, rundir, items):
        self.args = args
        self.rundir = rundir
        self.items = items
        self.records = []
        self.lock = threading.Lock()
        self.r = None

    def step(self, text):
        say(f"[{self.r.now():7.1f}] {text}")

    def boot(self):
        os.makedirs(os.path.join(self.rundir, "router"))
        r = self.r = Router(self.args.image, self.args.key, os.path.join(self.rundir, "router"),
                            deadline=self.args.deadline)
        r.boot()
        self.step(f"router booting (ssh 127.0.0.1:{r.ssh_port}, DNS 127.0.0.1:{r.dns_port} tcp)")
        if not r.wait_console(180):
            raise RuntimeError("the console never answered")
        t = r.wait_log(jobs.ARMED, 0, 120)
        if t is None:
            raise RuntimeError("the daemon did not arm the device")
        self.step("the daemon armed the device")
        t = r.wait_log(jobs.RELOAD, 0, 60)
        if t is None:
            raise RuntimeError("the daemon never read its settings")
        self.step("the daemon read its settings (its first check cycle)")

    def run_item(self, item):
        r = self.r
        rec = {"item": item.name, "group": item.group, "problems": []}
        with self.lock:
            self.records.append(rec)
        started = time.monotonic()
        end = r.now() + READY_WAIT
        while True:
            problems = item.ready(r)
            if not problems or r.now() > end:
                break
            time.sleep(2)
        if problems:
            rec["problems"] = problems
            rec["verdict"] = "not run"
            self.step(f"{item.name}: NOT RUN: {'; '.join(problems)}")
            return
        try:
            t = item.inject(r)
            rec["t_fault"] = jobs.rnd(t)
            self.step(f"{item.name}: fault")
            item.judge(r, t, rec)
        except Exception as e:       # a judge's own failure is the item's, not the run's
            rec["problems"].append(f"{type(e).__name__}: {e}")
        rec["wall_s"] = round(time.monotonic() - started, 1)
        rec["verdict"] = "held" if not rec["problems"] else "FAILED"
        times = ", ".join(f"{k[:-2]} {v:.1f} s" for k, v in rec.items() if k.endswith("_s") and k != "wall_s"
                          and isinstance(v, (int, float)))
        self.step(f"{item.name}: {rec['verdict']}: {rec.get('outcome', '-')}" + (f" ({times})" if times else "")
                  + (f"; {'; '.join(rec['problems'])}" if rec["problems"] else ""))

    def run(self):
        started = time.monotonic()
        self.boot()
        pending = list(self.items)
        running = {}                 # item -> (thread, host time started)
        while pending or running:
            for it, (th, _) in list(running.items()):
                if not th.is_alive():
                    del running[it]
            # A reboot expected by a running item: nothing may start that
            # would still run then.
            reboot_at = min((t0 + it.cost - 60 for it, (_, t0) in running.items() if it.reset == "kernel"),
                            default=None)
            for i, it in enumerate(pending):
                if any(jobs.conflict(it, o) for o in running) or any(jobs.conflict(it, o) for o in pending[:i]):
                    continue
                if reboot_at is not None and self.r.now() + it.cost > reboot_at:
                    continue
                th = threading.Thread(target=self.run_item, args=(it,), daemon=True)
                running[it] = (th, self.r.now())
                pending.remove(it)
                th.start()
                break
            else:
                time.sleep(1)
            if not self.r.alive():
                break
        for it in pending:
            self.records.append({"item": it.name, "group": it.group, "verdict": "not run",
                                 "problems": ["the router is gone"]})
        # Every reset must be one that an item asked for.
        # (an item that reboots the router owns its reboot even when its
        # judge found fault before it came)
        reboots = {it.name for it in self.items if it.reset == "kernel"}
        wanted = [rec for rec in self.records if rec.get("fault_to_reset_s") is not None
                  or rec.get("kill_to_reset_s") is not None
                  or (rec["item"] in reboots and rec.get("verdict") != "not run")]
        got = [t for t, e, _ in self.r.events if e == "RESET"]
        self.unexplained = max(0, len(got) - len(wanted))
        self.r.shutdown()
        self.wall = time.monotonic() - started
        return self.report()

    def report(self):
        keys = ["fault_to_restart_s", "fault_to_back_s", "fault_to_pulse_s", "fault_to_reboot_s",
                "fault_to_reset_s", "reset_to_serving_s"]
        say("")
        say(f"{'item':38} {'restart':>7} {'back':>6} {'pulse':>6} {'reboot':>6} {'reset':>6} {'serve':>6}  "
            "verdict  outcome")
        for rec in self.records:
            cells = " ".join(f"{rec[k]:6.1f}" if isinstance(rec.get(k), (int, float)) else "     -" for k in keys)
            say(f"{rec['item']:38} {cells}  {rec.get('verdict', '?'):8} {rec.get('outcome', '')}")
            for p in rec["problems"]:
                say(f"    {p}")
        say("(seconds after the fault: the daemon's restart line, the service running again, the pulse line, "
            "the reboot line, the RESET; reset -> ssh, DNS and the route)")
        if self.unexplained:
            say(f"{self.unexplained} reset(s) that no item asked for")
        failed = [rec for rec in self.records if rec.get("verdict") != "held"]
        with open(os.path.join(self.rundir, "records.json"), "w") as f:
            json.dump({"started": self.args.started, "wall_s": round(self.wall, 1),
                       "unexplained_resets": self.unexplained, "items": self.records}, f, indent=1)
        say(f"job took {self.wall:.0f} s; records: {os.path.join(self.rundir, 'records.json')}")
        ok = not failed and not self.unexplained
        say(f"router job: {'PASSED' if ok else f'FAILED ({len(failed)} items)'}")
        return ok


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--image", required=True)
    ap.add_argument("--key", required=True)
    ap.add_argument("--work", required=True)
    ap.add_argument("--only", nargs="+", choices=list(jobs.ITEMS), metavar="NAME")
    ap.add_argument("--deadline", type=int, default=5400, help="hard deadline for the guest, seconds")
    args = ap.parse_args()
    args.started = datetime.datetime.now().isoformat(timespec="seconds")
    items = [it for it in jobs.all_items() if not args.only or it.name in args.only]
    rundir = os.path.join(args.work, "job")
    shutil.rmtree(rundir, ignore_errors=True)
    os.makedirs(rundir)
    say(f"router job: {', '.join(it.name for it in items)}")
    runner = Runner(args, rundir, items)
    try:
        ok = runner.run()
    except RuntimeError as e:
        say(f"router job: FAILED ({e})")
        if runner.r is not None:
            runner.r.shutdown()
        ok = False
    sys.exit(0 if ok else 1)


if __name__ == "__main__":
    main()
