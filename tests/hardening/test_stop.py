"""Termination at any moment: a termination signal at a random point of a busy
daemon's life must end in exactly one of two ways:
  stop      the stop sequence: "Stopping watchdog timer", one 'V' as the last
            byte, the device closed, exit status 0, no action started after it;
  default   the signal's default action, with the device never opened: the
            daemon had not armed the watchdog yet (a signal during start-up,
            a real case: the draw keeps those early moments), or has none
            (excluded board, no device).
A device opened but not disarmed, or anything else, fails the run. Whether
the daemon opened the device is observed (inotify on the FIFO), not inferred
from the bytes that came.

The daemon (4 ms tick) watches everything with nothing running, so it forks
eight children every third cycle, logs all the time and, in half of the runs,
requests the emergency timeout every cycle. The signal is sent from inside
the sandbox at one of these moments:
  start         by the sandbox's runner, 0-40 ms after the daemon's fork: its
                exec and start-up, before and after it opens the device
  delay         a random time after the harness has seen the daemon run
  feed          right after the n-th feed reached the harness (in or near the pause)
  action        right after the k-th action message (the fork and exec follow)
  reap          right after the k-th "Child returned" (more reaping follows)
  log_held      while the logger reads nothing and its queue is full (the
                daemon's lines are dropped, "Stopping watchdog timer" too); the
                daemon must stop at once, with the logger still held
  feed_blocked  while the daemon is stuck in a feed (watchdog FIFO full)

ZV_STOP_RUNS runs (default 1000), ZV_STOP_JOBS sandboxes at a time (default 4),
ZV_STOP_SEED for the random choices; ZV_STOP_ONLY=I[,J...] replays those runs
of the seed alone (each run's draw depends only on the seed and its index).
"""

import os
import random
import threading
import time
import traceback
import unittest
from collections import Counter
from concurrent.futures import ThreadPoolExecutor

from hardening import (STOPPING, TERMINATION_SIGNALS, WARNING, WATCH_ALL_CONFIG,
                       CHILD_RETURNED, HardSandbox, env_int, soak_daemon_path)

HIGH_LOAD = "0.00 20.00 20.00 1/50 100\n"
LOW_LOAD = "0.00 0.00 0.00 1/50 100\n"


class RunFailed(Exception):
    pass


def _count_at_least(kind_test, n):
    def found(events):
        hits = [e for e in events if kind_test(e)]
        return hits[n - 1] if len(hits) >= n else None
    return found


def _is_action(e):
    return e.kind == "log" and e.pri == WARNING


def _is_reap(e):
    return e.kind == "log" and e.text is not None and CHILD_RETURNED.match(e.text) is not None


# How long anything the run waits for may take: generous, since it is only
# reached when something is wrong (an ASan daemon on a loaded 2-core machine
# takes seconds where it takes milliseconds alone).
PATIENCE = 60


def draw(index, seed):
    """The run's choices, from the seed and its index alone."""
    rng = random.Random(seed * 100003 + index)
    sig = rng.choice(TERMINATION_SIGNALS)
    watchdog = rng.choices(["armed", "excluded", "absent"], weights=[86, 7, 7])[0]
    triggers = ["start", "delay", "feed", "action", "reap", "log_held", "feed_blocked"]
    if watchdog != "armed":
        triggers = ["start", "delay", "action", "reap", "log_held"]
    trigger = rng.choice(triggers)
    load = rng.choice([HIGH_LOAD, LOW_LOAD])
    if trigger == "start":
        moment = {"delay": rng.uniform(0, 0.04)}
    elif trigger == "delay":
        moment = {"delay": rng.uniform(0, 0.3)}
    elif trigger == "feed":
        moment = {"feeds": rng.randint(1, 60)}
    elif trigger in ("action", "reap"):
        moment = {"count": rng.randint(1, 16)}
    elif trigger == "log_held":
        moment = {"delay": rng.uniform(0, 0.2), "pauses": rng.randint(0, 3)}
    else:
        moment = {"feeds": rng.randint(1, 40)}
    return sig, watchdog, trigger, load, moment


def _moment_text(trigger, moment):
    if trigger == "start":
        return f"{moment['delay'] * 1000:.1f} ms after the fork"
    if trigger == "delay":
        return f"{moment['delay']:.3f} s after the daemon was seen"
    if trigger == "feed":
        return f"after feed {moment['feeds']}"
    if trigger in ("action", "reap"):
        return f"after {trigger} {moment['count']}"
    if trigger == "log_held":
        return f"logger held {moment['delay']:.3f} s after the daemon was seen, then {moment['pauses']} pauses"
    return f"feed blocked after feed {moment['feeds']}"


def one_run(index, seed):
    sig, watchdog, trigger, load, moment = draw(index, seed)
    what = f"seed {seed} run {index}: {sig.name}, watchdog {watchdog}, trigger {trigger} " \
           f"({_moment_text(trigger, moment)}), load {'high' if load == HIGH_LOAD else 'low'} " \
           f"[replay: ZV_STOP_SEED={seed} ZV_STOP_ONLY={index}]"
    sb = HardSandbox(daemon=soak_daemon_path(), tick=0.004, config=WATCH_ALL_CONFIG,
                     board="tl-wr1043nd\n" if watchdog == "excluded" else "generic-board\n",
                     watchdog=watchdog != "absent", loadavg=load)
    try:
        prefill = 0
        if trigger == "start":
            sb.start(kill_after=(sig, moment["delay"]), wait_started=False)
        else:
            sb.start()
            sb.start_stopper()
        if trigger == "start":
            pass
        elif trigger == "delay":
            time.sleep(moment["delay"])
        elif trigger == "feed":
            sb.rec.wait_feeds(moment["feeds"], timeout=PATIENCE)
        elif trigger == "action":
            sb.rec.wait_until(_count_at_least(_is_action, moment["count"]), PATIENCE, "actions")
        elif trigger == "reap":
            sb.rec.wait_until(_count_at_least(_is_reap, moment["count"]), PATIENCE, "reaps")
        elif trigger == "log_held":
            # The logger may be held before the daemon has armed the device:
            # the run then ends in the default action like an early delay.
            time.sleep(moment["delay"])
            sb.hold_log()
            sb.fill_log()
            sb.wait_pauses(moment["pauses"], timeout=PATIENCE)
        elif trigger == "feed_blocked":
            sb.rec.wait_feeds(moment["feeds"], timeout=PATIENCE)
            sb.hold_feeds()
            prefill = sb.fill_watchdog_fifo()
            sb.blocked_in("write", timeout=PATIENCE)
        if trigger == "start":
            marker = sb.start_marker(timeout=PATIENCE)
        elif not sb.running():
            raise RunFailed(f"{what}: the daemon ended before the signal "
                            f"({sb.exit_status()})")
        else:
            marker = sb.stop_from_inside(sig)
        if trigger == "log_held":
            status = sb.exit_status(timeout=PATIENCE)     # with nobody reading the log
            sb.resume_log()
        elif trigger == "feed_blocked":
            # The feed is written with the stop signals blocked: the daemon
            # stays in it, whatever the wait, until the reader goes on.
            time.sleep(0.02)
            if not sb.running():
                raise RunFailed(f"{what}: the daemon ended while still blocked")
            sb.resume_feeds()
        status = sb.exit_status(timeout=PATIENCE)
        sb.wait_actions_done(timeout=PATIENCE)
        late = sorted(pid for _, _, pid in sb.actions() if pid > marker)
        # The daemon has ended and its children have execed: every line,
        # byte and open of the device it made is queued for the harness.
        opened = sb.device_opened()
        outcome = "stop" if opened else "default"
        if watchdog != "armed" and opened:
            raise RunFailed(f"{what}: the device was opened (status {status})")
        if opened:
            problems = _stop_sequence_problems(sb, trigger, status, prefill, late, marker)
        else:
            problems = _default_action_problems(sb, sig, status)
        if problems:
            raise RunFailed(f"{what}: {outcome_name(outcome)}, but " + "; ".join(problems))
        return {"trigger": trigger, "watchdog": watchdog, "signal": sig.name,
                "outcome": outcome, "in_flight": len(late), "what": what,
                "opens": len(sb.rec.events("wd_open"))}
    except RunFailed:
        raise
    except Exception as e:  # a harness timeout is a failed run too, with its context
        raise RunFailed(f"{what}: {type(e).__name__}: {e}\n{traceback.format_exc(limit=3)}")
    finally:
        sb.close()


def outcome_name(outcome):
    return {"stop": "device opened", "default": "device never opened"}[outcome]


def _stop_sequence_problems(sb, trigger, status, prefill, late, marker):
    """What departs from the stop sequence of a daemon that opened the device."""
    problems = []
    try:
        sb.rec.wait_closed(PATIENCE)
    except AssertionError:
        problems.append("the device was never closed")
    texts = sb.rec.texts()
    feeds = [e.byte for e in sb.rec.feeds()]
    # With the queue full, the stop's line is dropped like any other.
    stop_lines = (0, 1) if trigger == "log_held" else (1,)
    if texts.count(STOPPING) not in stop_lines or \
            (STOPPING in texts and texts[-1] != STOPPING):
        problems.append(f"log ends {texts[-3:]}")
    if feeds.count(b"F") != prefill or feeds.count(b"V") != 1 or feeds[-1:] != [b"V"]:
        problems.append(f"{feeds.count(b'V')} 'V', last bytes {feeds[-3:]}")
    # A fork already under way when the signal came may complete; no
    # further one may begin.
    if len(late) > 1:
        problems.append(f"children forked after the signal (marker {marker}): {late}")
    if status != "exited 0":
        problems.append(f"status {status}")
    return problems


def _default_action_problems(sb, sig, status):
    """What departs from the default action of a daemon that never opened the device."""
    problems = []
    if status != f"signaled {int(sig)}":
        problems.append(f"status {status}, expected the default action")
    if STOPPING in sb.rec.texts():
        problems.append("logged the stop")
    if sb.rec.feeds() or sb.rec.events("wd_close"):
        problems.append("bytes or a close on the device")
    return problems


class StopAnywhereTest(unittest.TestCase):
    def test_random_moments(self):
        runs = env_int("ZV_STOP_RUNS", 1000)
        jobs = env_int("ZV_STOP_JOBS", 4)
        seed = env_int("ZV_STOP_SEED", int(time.time()))
        only = os.environ.get("ZV_STOP_ONLY")
        indexes = [int(i) for i in only.split(",")] if only else list(range(runs))
        failures, outcomes = [], []
        lock = threading.Lock()
        started = time.monotonic()

        def job(i):
            try:
                result = one_run(i, seed)
                with lock:
                    outcomes.append(result)
            except RunFailed as e:
                with lock:
                    failures.append(str(e))

        with ThreadPoolExecutor(max_workers=jobs) as pool:
            list(pool.map(job, indexes))
        elapsed = time.monotonic() - started
        by = {key: Counter(o[key] for o in outcomes) for key in ("watchdog", "signal")}
        in_flight = sum(o["in_flight"] for o in outcomes)
        print(f"stop: {len(indexes)} runs (seed {seed}) in {elapsed:.0f} s, "
              f"{len(failures)} failed; outcomes by trigger "
              f"{_outcome_table(outcomes)}; watchdog {dict(by['watchdog'])}; "
              f"signals {dict(by['signal'])}; a fork in flight at the signal in {in_flight}",
              flush=True)
        # The daemon opens the device once. Another open (the kernel tells
        # opens, not whose they are) is shown with its replay, to be judged.
        for o in outcomes:
            if o["opens"] > 1:
                print(f"{o['what']}: the device was opened {o['opens']} times", flush=True)
        for failure in failures[:10]:
            print(failure, flush=True)
        self.assertEqual(len(failures), 0, f"{len(failures)} of {len(indexes)} runs failed "
                                           f"(seed {seed})")


def _outcome_table(outcomes):
    """"delay: 120 stop, 9 default before the open, 14 default without a
    watchdog; feed: ..." of the runs that held."""
    parts = []
    for trigger in ("start", "delay", "feed", "action", "reap", "log_held", "feed_blocked"):
        runs = [o for o in outcomes if o["trigger"] == trigger]
        if not runs:
            continue
        stop = sum(o["outcome"] == "stop" for o in runs)
        early = sum(o["outcome"] == "default" and o["watchdog"] == "armed" for o in runs)
        none = sum(o["watchdog"] != "armed" for o in runs)
        parts.append(f"{trigger}: {stop} stop, {early} default before the open, "
                     f"{none} default without a watchdog")
    return "{" + "; ".join(parts) + "}"


if __name__ == "__main__":
    unittest.main()
