"""Child storm: a thousand children finishing within the same pause are all
reaped, none is logged twice (lines the logger has no room for are dropped),
the loop goes on feeding, and no pause lasts longer than a tick.

The daemon (4 ms tick) watches everything with nothing running; every action
script records itself and then waits on a lock the harness holds. Once a
thousand of them wait, the daemon is stopped (SIGSTOP) inside its pause, the
lock is let go, and only when every child has ended is the daemon let go on:
all thousand finished within that one pause. From then on strace records every
pause and feed.
"""

import fcntl
import os
import re
import signal
import subprocess
import time
import unittest
from collections import Counter

from hardening import (ACTION_SCRIPTS, OPENED, STOPPING, WATCH_ALL_CONFIG, HardSandbox,
                       current_syscall, env_int, proc_status, soak_daemon_path, wait_for)

TICK = 0.004
TICK_ARGUMENT = "{tv_sec=0, tv_nsec=4000000}"
PSELECT = {"x86_64": 270, "aarch64": 72}


class ChildStormTest(unittest.TestCase):
    def test_thousand_children_in_one_pause(self):
        count = env_int("ZV_STORM_CHILDREN", 1000)
        sb = HardSandbox.for_test(self, daemon=soak_daemon_path(), tick=TICK,
                                  config=WATCH_ALL_CONFIG)
        gate_path = sb.host_path("/tmp/gate")
        gate = os.open(gate_path, os.O_RDWR | os.O_CREAT, 0o644)
        self.addCleanup(os.close, gate)
        fcntl.flock(gate, fcntl.LOCK_EX)
        for path in ACTION_SCRIPTS:
            sb.install_action(path, body="exec /usr/bin/flock -s /tmp/gate /bin/true")
        sb.start()
        sb.rec.wait_log(OPENED)
        pid = sb.daemon_pid

        scale = max(1, count // 1000)
        wait_for(lambda: len(sb.actions()) >= count, 120 * scale, f"{count} waiting children",
                 interval=0.1)
        # Stop the daemon inside a pause: seen in it, stopped, and seen in it
        # still once stopped (it may have left the pause in between: then it
        # goes on and the harness tries again).
        pselect = PSELECT[os.uname().machine]
        end = time.monotonic() + 60
        while True:
            if current_syscall(pid) == pselect:
                os.kill(pid, signal.SIGSTOP)
                wait_for(lambda: proc_status(pid)["State"].startswith("T"), 30,
                         "the daemon stopped")
                if current_syscall(pid) == pselect:
                    break
                os.kill(pid, signal.SIGCONT)
            self.assertLess(time.monotonic(), end, "the daemon never stopped inside its pause")
            time.sleep(0.001)

        fcntl.flock(gate, fcntl.LOCK_UN)

        def all_ended():
            kids = [p for p in sb.ns_processes() if p[4] == pid]
            return kids and all(p[3] == "Z" for p in kids) and kids
        children = wait_for(all_ended, 60 * scale, "every child ended", interval=0.05)
        self.assertGreaterEqual(len(children), count)
        sb.drain()      # the daemon is stopped: every feed it wrote is in
        feeds_before = len(sb.rec.feeds())

        trace = os.path.join(sb.dir, "pauses.strace")
        strace = subprocess.Popen(["strace", "-p", str(pid), "-T", "-e", "trace=pselect6,write",
                                   "-o", trace], stdin=subprocess.DEVNULL,
                                  stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.addCleanup(lambda: strace.poll() is not None or strace.kill())
        wait_for(lambda: proc_status(pid)["TracerPid"] != "0", 30, "strace attached")
        os.kill(pid, signal.SIGCONT)

        # Every child reaped at the end of that pause, before the next feed:
        # none is left a zombie then.
        storm = {p[0] for p in children}
        sb.rec.wait_feeds(feeds_before + 1, timeout=60 * scale)
        self.assertEqual([p for p in sb.daemon_zombies() if p[0] in storm], [],
                         "children of the storm left after the pause")
        sb.rec.wait_feeds(feeds_before + 100, timeout=60)
        strace.send_signal(signal.SIGINT)
        strace.wait(timeout=30)
        fcntl.flock(gate, fcntl.LOCK_EX)   # later children wait again
        # A thousand lines at once are more than a logger takes in at once:
        # the daemon drops what finds no room (it never waits for the logger).
        # What arrives names each child at most once, and only its children.
        started = Counter(p for _, _, p in sb.actions())
        returned = sb.returned_pids()
        self.assertEqual([p for p, n in returned.items() if n > 1], [], "a child logged twice")
        self.assertEqual(set(returned) - set(started), set(), "a pid the daemon never started")
        reaped = sum(returned.values())

        # The trace after the storm: feeds (writes of one byte) and pauses.
        # Each pause asks for one tick and is never taken twice in a row (a
        # pause cut short is not made up), so none lasts longer than a tick.
        # The durations strace measures add its own stops and the scheduler's
        # delays on a busy machine: they are shown, not judged.
        pauses, kinds = [], []
        with open(trace) as f:
            for line in f:
                if "resumed" in line or "unfinished" in line:
                    continue
                if line.startswith("write("):
                    kinds.append("feed")
                elif line.startswith("pselect6("):
                    kinds.append("pause")
                    self.assertIn(TICK_ARGUMENT, line)
                    took = re.search(r"<(\d+\.\d+)>$", line.strip())
                    if took:    # not the one cut off when strace detached
                        pauses.append(float(took.group(1)))
        longest = max(pauses)
        print(f"storm: {len(children)} children ended within one pause and were reaped; "
              f"{reaped} of {sum(started.values())} logged as returned; {len(pauses)} pauses traced afterwards, longest "
              f"{longest * 1000:.2f} ms, mean {sum(pauses) / len(pauses) * 1000:.2f} ms "
              f"(tick {TICK * 1000:.0f} ms)", flush=True)
        self.assertGreater(len(pauses), 50)
        twice = [i for i in range(1, len(kinds)) if kinds[i] == kinds[i - 1] == "pause"]
        self.assertEqual(twice, [], "two pauses without a feed between them")
        self.assertTrue(sb.running())

        sb.signal(signal.SIGTERM)
        self.assertEqual(sb.exit_status(), "exited 0")
        sb.rec.wait_log(STOPPING)


if __name__ == "__main__":
    unittest.main()
