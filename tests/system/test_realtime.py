"""The production daemon at its real speed (slow: label "slow")."""

import signal
import unittest

from zvsandbox import Sandbox


class RealTimeFeedTest(unittest.TestCase):
    def test_feeds_every_five_seconds(self):
        sb = Sandbox(fast=False)
        self.addCleanup(sb.close)
        sb.start()
        sb.rec.wait_log("Opened /dev/watchdog - polling every 5 seconds", timeout=10)
        sb.rec.wait_feeds(4, timeout=25)    # feeds at about 0, 5, 10 and 15 s
        feeds = sb.rec.feeds()
        gaps = [b.time - a.time for a, b in zip(feeds, feeds[1:])]
        for gap in gaps:
            self.assertAlmostEqual(gap, 5.0, delta=0.5)
        self.assertEqual({e.byte for e in feeds}, {b"\0"})
        sb.signal(signal.SIGTERM)
        self.assertEqual(sb.exit_status(), "exited 0")
        self.assertEqual(sb.rec.feeds()[-1].byte, b"V")


if __name__ == "__main__":
    unittest.main()
