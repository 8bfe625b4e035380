"""The production daemon at its real speed (label "slow": about 90 s)."""

import signal
import time
import unittest

from texts import CRON, OPENED
from zvsandbox import Sandbox


class RealTimeTest(unittest.TestCase):
    def test_feeds_every_five_seconds_and_restarts_cron_after_85_seconds(self):
        sb = Sandbox.for_test(self, fast=False, services=("dropbear", "ntpclient"))
        started = time.monotonic()      # before the first feed
        sb.start()
        opened = sb.rec.wait_log(OPENED)

        # The first check cycle after five pauses (25 s), then one every six
        # (30 s): crond, missing from the first, is restarted in the third.
        restart = sb.rec.wait_log(CRON, timeout=110)
        self.assertAlmostEqual(restart.time - opened.time, 85.0, delta=3.0)
        sb.rec.wait_until(lambda ev: sb.actions(), 20, "the cron script")
        self.assertEqual([(p, a) for p, a, _ in sb.actions()], [("/etc/init.d/cron", "restart")])

        feeds = sb.rec.feeds()
        self.assertEqual({e.byte for e in feeds}, {b"\0"})
        self.assertGreaterEqual(len(feeds), 17)
        # Every pause is 5 s, except the one a finished child cuts short
        # (after the restart, the 18th feed on). The k-th feed comes (k-1)
        # ticks after the start at the earliest: the harness's delays only
        # make it later.
        early = [(k, round(e.time - started, 2)) for k, e in enumerate(feeds[:17], 1)
                 if e.time - started < (k - 1) * 5.0 - 0.01]
        self.assertEqual(early, [], "feeds before their tick")
        # Nor later: the mean over 16 ticks takes in the harness's delay at
        # its two ends only; a tick skipped would show as a gap of 10 s.
        gaps = [b.time - a.time for a, b in zip(feeds, feeds[1:])]
        self.assertAlmostEqual((feeds[16].time - feeds[0].time) / 16, 5.0, delta=0.2)
        self.assertLess(max(gaps), 7.5, "a feed skipped")

        sb.signal(signal.SIGTERM)
        self.assertEqual(sb.exit_status(), "exited 0")
        sb.rec.wait_closed()    # every byte before the close is in
        self.assertEqual(sb.rec.feeds()[-1].byte, b"V")


if __name__ == "__main__":
    unittest.main()
