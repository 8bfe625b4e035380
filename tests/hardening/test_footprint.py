"""Footprint, as a cheap check: no heap call in the steady state. The daemon
runs with a counting library preloaded (the bench's malloc_count.so), every
check switched on and every service present; after its first check cycles
(start-up, the configuration's load) the counts stay where they are.

ZV_MALLOC_COUNT: the counting library (ctest sets it).
"""

import os
import shutil
import signal
import unittest

from hardening import (OPENED, STOPPING, WATCH_ALL_CONFIG, HardSandbox, env_int, sanitized,
                       soak_daemon_path, wait_for)

SERVICES = ("crond", "dropbear", "ntpclient", "openvpn", "chilli", "dnsmasq", "tm_tcp")


class HeapTest(unittest.TestCase):
    def test_no_heap_calls_in_steady_state_cycles(self):
        cycles = env_int("ZV_HEAP_CYCLES", 200)
        library = os.environ.get("ZV_MALLOC_COUNT")
        if not library:
            self.skipTest("ZV_MALLOC_COUNT is not set")
        if sanitized(soak_daemon_path()):
            self.skipTest("the sanitizers' allocator replaces the C library's")
        sb = HardSandbox.for_test(self, daemon=soak_daemon_path(), tick=0.004,
                                  config=WATCH_ALL_CONFIG, services=SERVICES)
        shutil.copy(library, sb.host_path("/zvout/malloc_count.so"))
        log = sb.host_path("/zvout/alloc.log")
        sb.start(setup=lambda sb: sb.tunnel(True),
                 env={"LD_PRELOAD": "/zvout/malloc_count.so", "ZV_ALLOC_LOG": "/zvout/alloc.log"})
        sb.rec.wait_log(OPENED)

        def counts():
            """{pause: (allocations, frees)} so far."""
            out = {}
            with open(log) as f:
                for line in f.read().splitlines():
                    fields = line.split()
                    if len(fields) == 3:
                        out[int(fields[0])] = (int(fields[1]), int(fields[2]))
            return out
        # Two check cycles for start-up and the configuration's first load.
        warm = 12
        wait_for(lambda: os.path.exists(log) and max(counts(), default=0) >= warm + 6 * cycles,
                 60, f"{cycles} check cycles", interval=0.05)
        seen = counts()
        last = max(seen)
        self.assertTrue(sb.running())
        self.assertEqual(sb.actions(), [], "something was missing: the cycles were not steady")
        print(f"heap: {seen[warm][0]} allocations, {seen[warm][1]} frees by pause {warm}; "
              f"{seen[last][0] - seen[warm][0]} and {seen[last][1] - seen[warm][1]} more "
              f"in the {(last - warm) // 6} check cycles after", flush=True)
        self.assertEqual(seen[last], seen[warm], "heap calls in steady-state cycles")
        sb.signal(signal.SIGTERM)
        self.assertEqual(sb.exit_status(), "exited 0")
        sb.rec.wait_log(STOPPING)


if __name__ == "__main__":
    unittest.main()
