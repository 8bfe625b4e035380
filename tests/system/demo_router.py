"""A guided run of the real zv_watchd in a simulated router (scripts/demo.sh).

Everything happens inside the test sandbox (zvsandbox.Sandbox): the daemon
sees fake services, a fake /dev/watchdog and fake init scripts, and nothing it
starts can reach this machine's services, /sbin/reboot or watchdog. Its syslog
lines and watchdog writes are shown as they arrive.

Usage: demo_router.py DAEMON FIXTURE [--fast]
"""

import os
import signal
import sys
import threading
import time

sys.dont_write_bytecode = True
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from texts import CRON  # noqa: E402
from zvsandbox import BASE_SERVICES, Sandbox  # noqa: E402

LEVELS = {0: "emerg", 1: "alert", 2: "crit", 3: "err", 4: "warning", 5: "notice", 6: "info",
          7: "debug"}
FACILITIES = {1: "user", 3: "daemon"}
CONFIG = """config network 'network'
\toption mode 'ap'
\toption vpn_routing '0'
\toption chilli '0'

config tc 'tc'
\toption enable '0'
"""


def main(daemon, fixture, fast):
    os.environ["ZV_FIXTURE"] = fixture
    t0 = time.monotonic()
    out = threading.Lock()

    def say(text):
        with out:
            print(f"[{time.monotonic() - t0:6.1f} s] {text}", flush=True)

    def show(event):
        if event.kind == "log":
            if event.pri is None:
                say(f"syslog   {event.raw!r}")
            else:
                facility = FACILITIES.get(event.pri >> 3, str(event.pri >> 3))
                say(f"syslog   <{event.pri}> {facility}.{LEVELS[event.pri & 7]:7} "
                    f"{event.ident}: {event.text}")
        elif event.kind == "feed":
            what = "feed (0x00)" if event.byte == b"\0" else f"magic close byte {event.byte!r}"
            say(f"watchdog {what}")
        elif event.kind == "wd_close":
            say("watchdog device closed by its last writer")
        elif event.kind == "cycle":
            say(f"-------- check cycle {event.cycle} begins (the daemon opens /proc/loadavg)")

    sb = Sandbox(fast=fast, daemon=daemon, services=BASE_SERVICES, config=CONFIG,
                 board="generic-router\n")
    try:
        # The cron init script restarts crond, as the firmware's would.
        sb.install_action("/etc/init.d/cron", revive="crond")
        sb.rec.listeners.append(show)
        tick = "100 ms (fast test build)" if fast else "5 s"
        say(f"demo: starting {daemon} in a sandboxed router (tick {tick}, a check "
            "cycle every 6 ticks, the first after 5)")
        say(f"demo: fake services running: {', '.join(BASE_SERVICES)}")
        sb.start()
        sb.rec.wait_feeds(2, timeout=30)
        say(f"demo: `zv_watchd running` inside the sandbox exits {sb.query()}")

        with sb.before_cycle(2):
            pid = sb.processes("crond")[0][0]
            say(f"demo: killing crond (host pid {pid}); the daemon should miss it in check "
                "cycles 2, 3 and 4 and restart it in cycle 4")
            sb.kill_service("crond")
        restart = sb.rec.wait_log(CRON,
                                  timeout=sb.tick * 6 * 4 + 30)
        say(f"demo: restart ordered in check cycle {sb.rec.cycle_of(restart)}")
        sb.rec.wait_log(StartsWith("Child returned"), timeout=30)
        new = sb.wait_pid("crond", timeout=10)
        say(f"demo: crond is running again (host pid {new}); init script calls: "
            f"{[f'{p} {a}'.strip() for p, a, _ in sb.actions()]}")

        sb.rec.wait_feeds(len(sb.rec.feeds()) + 2, timeout=sb.tick * 3 + 20)
        say("demo: sending SIGTERM to the daemon")
        sb.signal(signal.SIGTERM)
        status = sb.exit_status(timeout=30)
        sb.rec.wait_closed(10)
        feeds = sb.rec.feeds()
        say(f"demo: daemon {status}; {len(feeds) - 1} feeds, last byte {feeds[-1].byte!r}")
        ok = status == "exited 0" and feeds[-1].byte == b"V"
        say("demo: done" if ok else "demo: UNEXPECTED END")
        return 0 if ok else 1
    finally:
        sb.close()


class StartsWith:
    """A matcher for Recorder.wait_log: lines that start with a prefix."""

    def __init__(self, prefix):
        self.prefix = prefix

    def search(self, text):
        return text.startswith(self.prefix)

    def __repr__(self):
        return f"{self.prefix}..."


if __name__ == "__main__":
    if len(sys.argv) < 3:
        sys.exit(__doc__)
    try:
        sys.exit(main(sys.argv[1], sys.argv[2], "--fast" in sys.argv[3:]))
    except AssertionError as e:
        print(f"demo: failed: {e}", file=sys.stderr)
        sys.exit(1)
