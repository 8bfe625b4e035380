"""Termination at any moment: a termination signal at a random point of a busy
daemon's life must always end in the stop sequence ("Stopping watchdog timer",
one 'V' as the last byte, close, exit status 0) with no action started after
it; without a watchdog the signal has its default action.

The daemon (4 ms tick) watches everything with nothing running, so it forks
eight children every third cycle, logs all the time and, in half of the runs,
requests the emergency timeout every cycle. The signal is sent from inside
the sandbox at one of these moments:
  delay         a random time after start-up
  feed          right after the n-th feed reached the harness (in or near the pause)
  action        right after the k-th action message (the fork and exec follow)
  reap          right after the k-th "Child returned" (more reaping follows)
  log_held      while the logger reads nothing and its queue is full (the
                daemon's lines are dropped, "Stopping watchdog timer" too); the
                daemon must stop at once, with the logger still held
  feed_blocked  while the daemon is stuck in a feed (watchdog FIFO full)

ZV_STOP_RUNS runs (default 1000), ZV_STOP_JOBS sandboxes at a time (default 4),
ZV_STOP_SEED for the random choices.
"""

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


def one_run(index, seed):
    rng = random.Random(seed * 100003 + index)
    sig = rng.choice(TERMINATION_SIGNALS)
    watchdog = rng.choices(["armed", "excluded", "absent"], weights=[86, 7, 7])[0]
    triggers = ["delay", "feed", "action", "reap", "log_held", "feed_blocked"]
    if watchdog != "armed":
        triggers = ["delay", "action", "reap", "log_held"]
    trigger = rng.choice(triggers)
    load = rng.choice([HIGH_LOAD, LOW_LOAD])
    what = f"run {index}: {sig.name}, watchdog {watchdog}, trigger {trigger}, " \
           f"load {'high' if load == HIGH_LOAD else 'low'}"
    sb = HardSandbox(daemon=soak_daemon_path(), tick=0.004, config=WATCH_ALL_CONFIG,
                     board="tl-wr1043nd\n" if watchdog == "excluded" else "generic-board\n",
                     watchdog=watchdog != "absent", loadavg=load)
    try:
        sb.start()
        sb.start_stopper()
        prefill = 0
        if trigger == "delay":
            time.sleep(rng.uniform(0, 0.3))
        elif trigger == "feed":
            sb.rec.wait_feeds(rng.randint(1, 60))
        elif trigger == "action":
            sb.rec.wait_until(_count_at_least(_is_action, rng.randint(1, 16)), 20, "actions")
        elif trigger == "reap":
            sb.rec.wait_until(_count_at_least(_is_reap, rng.randint(1, 16)), 20, "reaps")
        elif trigger == "log_held":
            # An armed run is judged by the device's close: the daemon must
            # have opened it before the signal, however slow its start-up
            # on a loaded machine (ASan).
            if watchdog == "armed":
                sb.rec.wait_feeds(1)
            time.sleep(rng.uniform(0, 0.2))
            sb.hold_log()
            sb.fill_log()
            sb.wait_pauses(rng.randint(0, 3))
        elif trigger == "feed_blocked":
            sb.rec.wait_feeds(rng.randint(1, 40))
            sb.hold_feeds()
            prefill = sb.fill_watchdog_fifo()
            sb.blocked_in("write")
        if not sb.running():
            raise RunFailed(f"{what}: the daemon ended before the signal")
        marker = sb.stop_from_inside(sig)
        if trigger == "log_held":
            status = sb.exit_status(timeout=10)     # with nobody reading the log
            sb.resume_log()
        elif trigger == "feed_blocked":
            time.sleep(0.02)
            if watchdog == "armed" and not sb.running():
                raise RunFailed(f"{what}: the daemon ended while still blocked")
            sb.resume_feeds()
        status = sb.exit_status()
        sb.wait_actions_done()
        late = sorted(pid for _, _, pid in sb.actions() if pid > marker)
        if watchdog == "armed":
            expect_status = "exited 0"
            if trigger != "log_held":
                sb.rec.wait_log(STOPPING, timeout=10)
            sb.rec.wait_closed(10)
            texts = sb.rec.texts()
            feeds = [e.byte for e in sb.rec.feeds()]
            problems = []
            # With the queue full, the stop's line is dropped like any other.
            stop_lines = (0, 1) if trigger == "log_held" else (1,)
            if texts.count(STOPPING) not in stop_lines or \
                    (STOPPING in texts and texts[-1] != STOPPING):
                problems.append(f"log ends {texts[-3:]}")
            if feeds.count(b"F") != prefill or feeds.count(b"V") != 1 or feeds[-1] != b"V":
                problems.append(f"{feeds.count(b'V')} 'V', last bytes {feeds[-3:]}")
            # A fork already under way when the signal came may complete; no
            # further one may begin.
            if len(late) > 1:
                problems.append(f"children forked after the signal (marker {marker}): {late}")
            if status != expect_status:
                problems.append(f"status {status}")
            if problems:
                raise RunFailed(f"{what}: " + "; ".join(problems))
        else:
            if status != f"signaled {int(sig)}":
                raise RunFailed(f"{what}: status {status}, expected the default action")
            if STOPPING in sb.rec.texts() or sb.rec.feeds():
                raise RunFailed(f"{what}: the device was used")
        return {"trigger": trigger, "watchdog": watchdog, "signal": sig.name,
                "in_flight": len(late)}
    except RunFailed:
        raise
    except Exception as e:  # a harness timeout is a failed run too, with its context
        raise RunFailed(f"{what}: {type(e).__name__}: {e}\n{traceback.format_exc(limit=3)}")
    finally:
        sb.close()


class StopAnywhereTest(unittest.TestCase):
    def test_random_moments(self):
        runs = env_int("ZV_STOP_RUNS", 1000)
        jobs = env_int("ZV_STOP_JOBS", 4)
        seed = env_int("ZV_STOP_SEED", int(time.time()))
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
            list(pool.map(job, range(runs)))
        elapsed = time.monotonic() - started
        by = {key: Counter(o[key] for o in outcomes) for key in ("trigger", "watchdog", "signal")}
        in_flight = sum(o["in_flight"] for o in outcomes)
        print(f"stop: {runs} runs (seed {seed}) in {elapsed:.0f} s, {len(failures)} failed; "
              f"triggers {dict(by['trigger'])}; watchdog {dict(by['watchdog'])}; "
              f"signals {dict(by['signal'])}; a fork in flight at the signal in {in_flight}",
              flush=True)
        for failure in failures[:10]:
            print(failure, flush=True)
        self.assertEqual(len(failures), 0, f"{len(failures)} of {runs} runs failed")


if __name__ == "__main__":
    unittest.main()
