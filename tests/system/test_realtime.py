"""The production daemon at its real speed (label "slow": about 90 s)."""

import signal
import unittest

from texts import CRON, OPENED
from zvsandbox import Sandbox


class RealTimeTest(unittest.TestCase):
    def test_feeds_every_five_seconds_and_restarts_cron_after_85_seconds(self):
        sb = Sandbox.for_test(self, fast=False, services=("dropbear", "ntpclient")).start()
        opened = sb.rec.wait_log(OPENED, timeout=10)

        # The first check cycle after five pauses (25 s), then one every six
        # (30 s): crond, missing from the first, is restarted in the third.
        restart = sb.rec.wait_log(CRON, timeout=110)
        self.assertAlmostEqual(restart.time - opened.time, 85.0, delta=3.0)
        sb.rec.wait_until(lambda ev: sb.actions(), 10, "the cron script")
        self.assertEqual([(p, a) for p, a, _ in sb.actions()], [("/etc/init.d/cron", "restart")])

        feeds = sb.rec.feeds()
        self.assertEqual({e.byte for e in feeds}, {b"\0"})
        gaps = [b.time - a.time for a, b in zip(feeds, feeds[1:])]
        self.assertGreaterEqual(len(gaps), 16)
        # Every pause is 5 s, except the one a finished child cuts short.
        for gap in gaps[:17]:
            self.assertAlmostEqual(gap, 5.0, delta=0.5)
        self.assertLess(max(gaps), 5.5)

        sb.signal(signal.SIGTERM)
        self.assertEqual(sb.exit_status(), "exited 0")
        sb.rec.wait_closed()    # every byte before the close is in
        self.assertEqual(sb.rec.feeds()[-1].byte, b"V")


if __name__ == "__main__":
    unittest.main()
