"""Soak: many thousands of check cycles with services dying and being
restarted, the configuration rewritten and children finishing all the time.
Descriptors, resident memory and zombies must stay flat, and every child must
be logged as returned exactly once.

ZV_SOAK_CYCLES (default 10000) check cycles, on the 4 ms build; with
ZV_SOAK_BUILD=fast on the 100 ms build (the long script's full run).
"""

import os
import random
import signal
import time
import unittest

from hardening import (OPENED, SERVICE_OF_SCRIPT, STOPPING, HardSandbox, check_reaping,
                       daemon_path, env_int, fd_count, is_fixture, rss_kib, sanitized,
                       soak_daemon_path)

SERVICES = ("crond", "dropbear", "ntpclient", "openvpn", "chilli", "dnsmasq", "tm_tcp")

CONFIG = """config network 'network'
\toption mode '{mode}'
\toption vpn_routing '1'
\toption vpn_service '{service}'
\toption chilli '{chilli}'

config tc 'tc'
\toption enable '{tc}'
"""


def random_config(rng):
    return CONFIG.format(mode=rng.choice(["router", "ap", "router-ap"]),
                         service=rng.choice(["openvpn", "zvvpn"]),
                         chilli=rng.choice(["1", "0", "true"]),
                         tc=rng.choice(["1", "0"]))


class SoakTest(unittest.TestCase):
    @staticmethod
    def sample(sb, cycle):
        """(cycle, fds, rss KiB, daemon's zombies, all zombies), the daemon's
        own figures taken while it waits in its pause: a check cycle holds a
        file open for a moment."""
        pid = sb.daemon_pid
        fds, rss = sb.sample_in_pause(lambda: (fd_count(pid), rss_kib(pid)))
        return (cycle, fds, rss, len(sb.daemon_zombies()), len(sb.zombies()))

    def test_long_run_stays_flat(self):
        cycles = env_int("ZV_SOAK_CYCLES", 10000)
        fast = os.environ.get("ZV_SOAK_BUILD") == "fast"
        tick = 0.1 if fast else 0.004
        seed = env_int("ZV_SOAK_SEED", 1)
        rng = random.Random(seed)
        # First, so that a failure anywhere below can be replayed.
        print(f"soak: seed {seed} (replay: ZV_SOAK_SEED={seed} ZV_SOAK_CYCLES={cycles})",
              flush=True)
        sb = HardSandbox.for_test(self, daemon=daemon_path(True) if fast else soak_daemon_path(),
                                  tick=tick, config=random_config(rng), services=SERVICES)
        for path, service in SERVICE_OF_SCRIPT.items():
            sb.install_action(path, revive=service)
        sb.start()
        sb.rec.wait_log(OPENED)

        samples = []        # (cycle, fds, rss KiB, daemon's zombies, all zombies)
        mtime = int(time.time())
        started = time.monotonic()
        # The harness acts every few ticks: a kill or two every ~2 cycles, a
        # new configuration every ~20, a sample every ~12.
        step = max(tick * 10, 0.04)
        next_config = next_sample = 0.0
        exec_broken = False
        cycle = 0
        while cycle < cycles:
            now = time.monotonic() - started
            procs = sb.ns_processes()
            # Only the services: some action scripts bear the same names.
            live = [p for p in procs if p[2] in SERVICES and p[3] != "Z" and is_fixture(p[0])]
            for victim in rng.sample(live, min(len(live), rng.randint(1, 2))):
                sb.kill_member(victim[0], signal.SIGKILL, victim[2])
            if now >= next_config:
                mtime += 1
                sb.write_config(random_config(rng), mtime=mtime)
                if rng.random() < 0.3:
                    sb.write_state(f"zarvik.network.chilli={rng.choice(['0', '1'])}\n")
                # Now and then an action that cannot be executed.
                exec_broken = rng.random() < 0.2
                os.chmod(sb.host_path("/etc/init.d/zarvik"), 0o644 if exec_broken else 0o755)
                next_config = now + step * 10
            if now >= next_sample:
                samples.append(self.sample(sb, cycle))
                next_sample = now + step * 7
            time.sleep(step * rng.uniform(0.5, 1.5))
            cycle = len(sb.rec.feeds()) // 6
            self.assertTrue(sb.running(), "the daemon ended during the soak")
        elapsed = time.monotonic() - started

        # Quiet down: every action finished, two more cycles to reap them.
        os.chmod(sb.host_path("/etc/init.d/zarvik"), 0o755)
        sb.wait_actions_done(timeout=60)
        feeds = len(sb.rec.feeds())
        sb.rec.wait_feeds(feeds + 13, timeout=60)
        samples.append(self.sample(sb, len(sb.rec.feeds()) // 6))

        children = check_reaping(self, sb)
        fds = [s[1] for s in samples]
        rss = [s[2] for s in samples]
        warm = len(samples) // 10 or 1
        summary = (f"soak: seed {seed}, {cycle} cycles in {elapsed:.0f} s ({tick * 1000:.0f} ms tick), "
                   f"{children} children reaped ({sb.exec_failures()} failed exec), "
                   f"{len(samples)} samples: fds {min(fds)}..{max(fds)}, "
                   f"RSS {min(rss)}..{max(rss)} KiB (after warm-up {max(rss[:warm])}), "
                   f"daemon's zombies max {max(s[3] for s in samples)}, "
                   f"all zombies max {max(s[4] for s in samples)}")
        print(summary, flush=True)

        # Descriptors: only transient ones on top of what it holds for life.
        self.assertEqual(fds[-1], fds[0], summary)
        self.assertLessEqual(max(fds), fds[0] + 2, summary)
        # Memory: after the first tenth no growth beyond page-level noise.
        # (AddressSanitizer's quarantine grows by design; its leak check at
        # the stop below stands in for this.)
        if not sanitized(sb.daemon):
            self.assertLessEqual(max(rss[warm:]) - max(rss[:warm]), 64, summary)
        # Zombies: children wait at most one pause to be reaped.
        self.assertLessEqual(max(s[3] for s in samples), 16, summary)
        self.assertEqual(samples[-1][3:], (0, 0), summary)
        self.assertGreater(children, cycles // 10, "children were started all the time")

        sb.signal(signal.SIGTERM)
        self.assertEqual(sb.exit_status(), "exited 0")
        sb.rec.wait_log(STOPPING)
        sb.rec.wait_closed()    # every byte before the close is in
        feeds = sb.rec.feeds()
        self.assertEqual(feeds[-1].byte, b"V")
        self.assertEqual({e.byte for e in feeds[:-1]}, {b"\0"})


if __name__ == "__main__":
    unittest.main()
