"""A few hundred short-tick check cycles under valgrind's memcheck: actions
forked all the time, the configuration reloaded again and again, and the stop
sequence at the end. No invalid access, no use of uninitialised memory, no leak.

ZV_VALGRIND_CYCLES check cycles (default 300). Skipped without valgrind.
"""

import os
import re
import shutil
import signal
import tempfile
import time
import unittest

from hardening import (DEFAULT_DEADLINE, STOPPING, WATCH_ALL_CONFIG, HardSandbox, env_int, sanitized,
                       soak_daemon_path, wait_for)

VALGRIND = "/usr/bin/valgrind"


@unittest.skipUnless(os.access(VALGRIND, os.X_OK), "valgrind is not installed")
class ValgrindTest(unittest.TestCase):
    def test_cycles_under_memcheck(self):
        cycles = env_int("ZV_VALGRIND_CYCLES", 300)
        if sanitized(soak_daemon_path()):
            self.skipTest("the daemon is built with AddressSanitizer")
        sb = HardSandbox.for_test(self, daemon=self.wrapper(), tick=0.004, config=WATCH_ALL_CONFIG,
                                  loadavg="0.00 20.00 0.00 1/50 100\n")
        shutil.copy(soak_daemon_path(), sb.host_path("/zvout/zv_watchd"))
        sb.start(wait_started=False)
        sb.daemon_pid = wait_for(lambda: next((p[0] for p in sb.ns_processes()
                                               if p[2].startswith("memcheck")), None),
                                 DEFAULT_DEADLINE, "the daemon under valgrind", interval=0.05)
        mtime = int(time.time())
        reloads = 0
        started = time.monotonic()
        while len(sb.rec.feeds()) < 6 * cycles:
            # Within ctest's limit for this group (300 s), with room for the
            # stop and valgrind's leak check, so that a slow run says so.
            if time.monotonic() - started > 200:
                self.fail(f"only {len(sb.rec.feeds()) // 6} of {cycles} cycles in 200 s")
            self.assertTrue(sb.running(), "the daemon ended under valgrind")
            mtime += 1
            sb.write_config(WATCH_ALL_CONFIG + f"# {mtime}\n", mtime=mtime)
            reloads += 1
            time.sleep(0.5)
        sb.signal(signal.SIGTERM)
        status = sb.exit_status(timeout=120)
        with open(sb.host_path("/zvout/valgrind.log")) as f:
            report = f.read()
        summary = re.findall(r"ERROR SUMMARY: .*|definitely lost: .*|indirectly lost: .*|"
                             r"All heap blocks were freed.*|in use at exit: .*", report)
        print(f"valgrind: {len(sb.rec.feeds()) // 6} cycles, {reloads} configuration writes, "
              f"{len(sb.actions())} children; " + "; ".join(summary[-4:]), flush=True)
        self.assertEqual(status, "exited 0", report[-3000:])
        self.assertIn("ERROR SUMMARY: 0 errors", report)
        sb.rec.wait_log(STOPPING)

    def wrapper(self):
        """The program the sandbox starts: the daemon under memcheck. Errors
        and definite or indirect leaks make the exit status 99."""
        path = os.path.join(self.tmp(), "zv_watchd")
        with open(path, "w") as f:
            f.write("#!/bin/sh\n"
                    f"exec {VALGRIND} --log-file=/zvout/valgrind.log --leak-check=full "
                    "--errors-for-leak-kinds=definite,indirect --error-exitcode=99 "
                    "--child-silent-after-fork=yes /zvout/zv_watchd \"$@\"\n")
        os.chmod(path, 0o755)
        return path

    def tmp(self):
        d = tempfile.mkdtemp(prefix="zv-valgrind-")
        self.addCleanup(shutil.rmtree, d, True)
        return d


if __name__ == "__main__":
    unittest.main()
