"""The check cycle with the fast daemon (100 ms tick, a cycle every 6 ticks):
services, zombies, configuration, VPN route, load, and the actions' children.

Cycle numbers are counted from the watchdog feeds (cycle k runs between feed
6k-1 and feed 6k); `with Sandbox.before_cycle(k):` makes changes that cycle k is the
first to see."""

import os
import re
import time
import signal
import unittest

from texts import (CHILD_RETURNED, CHILLI, CRON, DNSMASQ, EXEC_FAILED_NOENT, FORK_FAILED_AGAIN,
                   LOAD, NTP, OPENVPN, PULSE, REBOOT, RELOAD, SSH, STOPPING, TM_TCP)
from zvsandbox import (BASE_SERVICES, CRIT, DEFAULT_DEADLINE, EMERG, EMULATED, INFO, WARNING,
                       WATCHDOG_TAKES_REQUESTS, Sandbox, cpu_seconds, proc_status, signal_masks)

NORMAL_LOAD = "0.50 0.40 0.30 1/50 100\n"
HIGH_LOAD = "1.00 15.00 1.00 1/50 100\n"     # exactly the limit


def zarvik(mode=None, vpn_routing=None, vpn_service=None, chilli=None, tc=None):
    """The package file with the given options (None: option absent)."""
    lines = ["config network 'network'"]
    for name, value in (("mode", mode), ("vpn_routing", vpn_routing),
                        ("vpn_service", vpn_service), ("chilli", chilli)):
        if value is not None:
            lines.append(f"\toption {name} '{value}'")
    lines += ["", "config tc 'tc'"]
    if tc is not None:
        lines.append(f"\toption enable '{tc}'")
    return "\n".join(lines) + "\n"


class CycleTestCase(unittest.TestCase):
    def sandbox(self, **kwargs):
        return Sandbox.for_test(self, **kwargs)

    def assertTimeline(self, sb, upto, expected):
        # The harness takes in every line sent before it marks the next cycle.
        sb.wait_cycle_begun(upto + 1)
        self.assertEqual(sb.timeline(upto), expected)

    def assertChildrenReapedOnce(self, sb, pids):
        counts = sb.wait_reaped(pids)
        sb.wait_pauses(2)   # a second line would come after the next pause
        sb.drain()          # and would be in the record now
        self.assertEqual(sb.wait_reaped(pids), {pid: 1 for pid in pids}, counts)

    @staticmethod
    def returned(sb):
        return [e.text for e in sb.rec.logs() if CHILD_RETURNED.match(e.text)]

    def assertActions(self, sb, expected):
        """The scripts' calls, as (program, arguments), in the order of their
        forks (scripts run side by side, but a fresh pid namespace hands out
        pids in fork order); each child reaped and logged exactly once.
        Returns the pids."""
        calls = sb.rec.wait_until(lambda ev: len(sb.actions()) >= len(expected) and sb.actions(),
                                  DEFAULT_DEADLINE, f"{len(expected)} actions")
        calls.sort(key=lambda call: call[2])
        self.assertEqual([(path, args) for path, args, _ in calls], expected)
        pids = [pid for _, _, pid in calls]
        self.assertChildrenReapedOnce(sb, pids)
        return pids


class ServiceRestartTest(CycleTestCase):
    def test_absent_service_restarted_two_cycles_later_then_every_third(self):
        sb = self.sandbox(services=BASE_SERVICES).start()
        with sb.before_cycle(2):
            sb.kill_service("crond")
        self.assertTimeline(sb, 10, {CRON: [4, 7, 10]})
        self.assertEqual({e.pri for e in sb.rec.logs() if e.text == CRON}, {WARNING})
        self.assertActions(sb, [("/etc/init.d/cron", "restart")] * 3)

    def test_restarted_service_is_running_again(self):
        sb = self.sandbox(services=BASE_SERVICES)
        sb.install_action("/etc/init.d/dropbear", revive="dropbear")
        # Not executable: the hotplug script is run through /bin/sh.
        sb.install_action("/etc/hotplug.d/iface/20-ntpclient", revive="ntpclient", mode=0o644)
        sb.start()
        with sb.before_cycle(2):
            sb.kill_service("dropbear")
            sb.kill_service("ntpclient")
        self.assertTimeline(sb, 9, {SSH: [4], NTP: [4]})
        self.assertEqual([t for _, t in sb.in_cycle(4) if t in (SSH, NTP)], [SSH, NTP])
        pids = self.assertActions(sb, [("/etc/init.d/dropbear", "restart"),
                                       ("/etc/hotplug.d/iface/20-ntpclient", "")])
        self.assertLess(pids[0], pids[1], "forked in table order")

    def test_zombies_count_as_missing_only_above_ten(self):
        cases = [
            # service, its zombies, a live one too, crond only as a zombie, expected
            ("dropbear", 11, True, False, {SSH: [3, 6]}),
            ("dropbear", 10, False, True, {}),   # ten zombies are still a match; crond: no zombie test
            # chilli's limit: the observation phase's unit test shows it wired like dropbear's
        ]
        for service, zombies, live, crond_zombie, expected in cases:
            with self.subTest(service=service, zombies=zombies, live=live):
                names = [n for n in BASE_SERVICES + ("chilli", "dnsmasq")
                         if not (n == service and not live) and not (n == "crond" and crond_zombie)]

                def setup(sb, service=service, zombies=zombies, crond_zombie=crond_zombie):
                    sb.start_zombies(service, zombies)
                    if crond_zombie:
                        sb.start_zombies("crond", 1, keeper="cron_keeper")
                sb = self.sandbox(services=names, config=zarvik(chilli="1")).start(setup=setup)
                self.assertTimeline(sb, 7, expected)


class ActionFailureTest(CycleTestCase):
    def test_exec_failure_is_logged_by_the_child_which_is_reaped_once(self):
        sb = self.sandbox(services=("dropbear", "ntpclient"))
        sb.remove_file("/etc/init.d/cron")
        sb.start()
        failed = EXEC_FAILED_NOENT
        # The child logs its failure, then ends; the daemon logs it as returned.
        sb.rec.wait_until(lambda ev: len(self.returned(sb)) >= 2, sb.cycle_deadline(8),
                          "both failed children reaped")
        self.assertTimeline(sb, 7, {CRON: [3, 6], failed: [3, 6]})
        self.assertEqual({e.pri for e in sb.rec.logs() if e.text == failed}, {CRIT})
        returned = self.returned(sb)
        self.assertEqual(len(returned), 2, returned)
        self.assertEqual(len(set(returned)), 2, returned)
        # The failed child leaves without touching the device or stopping anything.
        self.assertNotIn(b"V", {e.byte for e in sb.rec.feeds()})
        self.assertNotIn(STOPPING, sb.rec.texts())
        self.assertEqual(sb.query(), 0)

    def test_fork_failure_is_logged_and_the_count_starts_again(self):
        # The kernel exempts uid 0 from RLIMIT_NPROC: the daemon runs as 1000
        # with room for itself only (under qemu-user, for the emulator's own
        # second thread too).
        sb = self.sandbox(services=("dropbear", "ntpclient")).start(
            uid=1000, nproc=2 if EMULATED else 1)
        failed = FORK_FAILED_AGAIN
        self.assertTimeline(sb, 7, {CRON: [3, 6], failed: [3, 6]})
        self.assertEqual({e.pri for e in sb.rec.logs() if e.text == failed}, {CRIT})
        self.assertEqual(sb.actions(), [])
        self.assertEqual(self.returned(sb), [])


class ChildrenTest(CycleTestCase):
    def test_child_holds_the_control_socket_but_not_the_watchdog(self):
        sb = self.sandbox(services=("dropbear", "ntpclient"))
        sb.install_action("/etc/init.d/cron", body="exec /usr/bin/sleep 600")
        sb.start()
        child = sb.wait_pid("sleep", under=sb.daemon_pid, timeout=sb.cycle_deadline(3))

        def fds(pid):
            return {fd: os.readlink(f"/proc/{pid}/fd/{fd}") for fd in os.listdir(f"/proc/{pid}/fd")}
        child_fds, daemon_fds = fds(child), fds(sb.daemon_pid)
        sockets = [t for t in child_fds.values() if t.startswith("socket:")]
        self.assertEqual(len(sockets), 1, child_fds)
        self.assertIn(sockets[0], daemon_fds.values())
        with open(f"/proc/{sb.daemon_pid}/net/unix") as f:
            unix_inodes = {line.split()[6] for line in f.readlines()[1:]}
        self.assertNotIn(sockets[0][8:-1], unix_inodes, "the inherited socket is not the log's")
        self.assertTrue(any("watchdog" in t for t in daemon_fds.values()), daemon_fds)
        self.assertFalse(any("watchdog" in t for t in child_fds.values()), child_fds)
        masks = signal_masks(proc_status(child))
        self.assertEqual(masks["SigBlk"], 0, "nothing blocked")
        self.assertEqual(masks["SigIgn"], 0, "nothing ignored")

        # With the child still running, the daemon's stop closes the device.
        sb.signal(signal.SIGTERM)
        self.assertEqual(sb.exit_status(), "exited 0")
        sb.rec.wait_closed()
        self.assertEqual(sb.processes("sleep"), [(child, "S")])


    def test_stop_signal_during_a_cycle_starts_nothing_more(self):
        sb = self.sandbox(services=("dropbear", "ntpclient")).start()
        with sb.before_cycle(3):      # the cycle that would restart cron
            sb.signal(signal.SIGTERM)
        self.assertEqual(sb.exit_status(), "exited 0")
        sb.rec.wait_closed()
        self.assertEqual([e.byte for e in sb.rec.feeds()], [b"\0"] * 17 + [b"V"],
                         "no feed after the signal, then the magic close")
        self.assertNotIn(CRON, sb.rec.texts())
        sb.wait_actions_done()        # a child wrongly forked would have run by now
        self.assertEqual(sb.actions(), [])


    def test_a_child_ending_while_the_loop_works_leaves_the_next_pauses_whole(self):
        # Each cron script waits for a line on a FIFO; the harness lets it end
        # while the daemon is held at the start of a cycle, so the child's end
        # comes while the loop works. Pauses are never shorter than a tick, so
        # the next cycle may not come before six more.
        sb = self.sandbox(services=("dropbear", "ntpclient"))
        release = sb.host_path("/tmp/release")
        os.mkfifo(release, 0o666)
        sb.install_action("/etc/init.d/cron", body="read line < /tmp/release")
        sb.start()
        took = []
        for cycle in (4, 7):         # the children of cycles 3 and 6
            with sb.before_cycle(cycle):
                child = [p for p in sb.ns_processes() if p[4] == sb.daemon_pid][0]
                fd = sb.rec.wait_until(lambda ev: _open_writer(release), DEFAULT_DEADLINE,
                                       "the script waiting")
                os.write(fd, b"go\n")
                os.close(fd)
                sb.rec.wait_until(lambda ev: _state_letter(child[0]) == "Z", DEFAULT_DEADLINE,
                                  "the child ended")
                released = time.monotonic()
            took.append(sb.wait_cycle_begun(cycle + 1).time - released)
        self.assertGreaterEqual(min(took), 6 * sb.tick,
                                f"the next cycle came after {took} s: a pause cut short")
        self.assertTimeline(sb, 7, {CRON: [3, 6]})


def _open_writer(path):
    try:
        return os.open(path, os.O_WRONLY | os.O_NONBLOCK)
    except OSError:     # no reader yet
        return None


def _state_letter(pid):
    status = proc_status(pid)
    return status and status["State"][0]


class LoadTest(CycleTestCase):
    def test_critical_load_requests_a_one_second_timeout_every_cycle(self):
        # A driver that takes the request: the board resets, nothing is started.
        sb = self.sandbox(services=BASE_SERVICES, loadavg="20.00 14.99 3.00 1/50 100\n")
        sb.start(strace=not EMULATED, strace_args=() if EMULATED else WATCHDOG_TAKES_REQUESTS)
        with sb.before_cycle(2):
            sb.set_load(HIGH_LOAD)
        with sb.before_cycle(6):
            sb.set_load(NORMAL_LOAD)
        self.assertTimeline(sb, 7, {LOAD: [4, 5]})
        self.assertEqual({e.pri for e in sb.rec.logs() if e.text == LOAD}, {EMERG})
        if EMULATED:
            # The emulator refuses every watchdog request: the reboot command.
            self.assertActions(sb, [("/sbin/reboot", "")] * 2)
        else:
            self.assertEqual(sb.actions(), [])
        sb.signal(signal.SIGTERM)
        self.assertEqual(sb.exit_status(), "exited 0")
        if EMULATED:
            self.skipTest("the emulator answers the watchdog ioctls itself")
        requests = re.findall(r"WDIOC_SETTIMEOUT, \[(\d+)\]\) = 0 \(INJECTED\)", sb.strace_log())
        self.assertEqual(requests, ["30", "1", "1"])

    @unittest.skipIf(EMULATED, "the emulator's system calls are not the daemon's")
    def test_a_refused_one_second_timeout_reboots_and_feeding_goes_on(self):
        # Drivers whose shortest timeout is longer (EINVAL), that cannot change
        # it (EOPNOTSUPP), or that know no such request (ENOTTY).
        for error in ("EINVAL", "EOPNOTSUPP", "ENOTTY"):
            with self.subTest(error=error):
                sb = self.sandbox(services=BASE_SERVICES, loadavg=HIGH_LOAD)
                sb.start(strace="ioctl", strace_args=[
                    "-P", "/dev/watchdog", "-e", f"inject=ioctl:error={error}"])
                with sb.before_cycle(5):
                    sb.set_load(NORMAL_LOAD)
                    self.assertEqual(sb.timeline(4), {LOAD: [3, 4]})
                    # Cycle k runs between feed 6k-1 and feed 6k.
                    self.assertEqual(len(sb.rec.feeds()), 29, "a feed on every tick")
                self.assertActions(sb, [("/sbin/reboot", "")] * 2)
                sb.signal(signal.SIGTERM)
                self.assertEqual(sb.exit_status(), "exited 0")
                sb.rec.wait_closed()
                self.assertEqual(sb.rec.feeds()[-1].byte, b"V")
                requests = re.findall(r"WDIOC_SETTIMEOUT, \[(\d+)\]\) = -1 (\w+) .*\(INJECTED\)",
                                      sb.strace_log())
                self.assertEqual(requests, [("30", error), ("1", error), ("1", error)])

    @unittest.skipIf(EMULATED, "the emulator's system calls are not the daemon's")
    def test_a_stop_during_the_emergency_line_prevents_the_emergency(self):
        # The daemon's fourth line is the critical-load line of cycle 3 (three
        # start-up lines come first); SIGTERM arrives while it is being sent.
        sb = self.sandbox(services=BASE_SERVICES, loadavg=HIGH_LOAD)
        sb.start(strace="sendto,ioctl", strace_args=[
            "-s", "256", "-e", "inject=sendto:signal=SIGTERM:when=4"])
        self.assertEqual(sb.exit_status(), "exited 0")
        sb.rec.wait_closed()
        self.assertEqual(sb.rec.texts()[-2:], [LOAD, STOPPING])
        calls = sb.strace_log()
        sent = re.findall(r'sendto\(\d+, "<\d+>[^"]* zv_watchd: ([^"]*)"', calls)
        self.assertEqual(sent[3], LOAD, "the signal came with another line")
        self.assertEqual(re.findall(r"WDIOC_SETTIMEOUT, \[(\d+)\]", calls), ["30"],
                         "the 1-second timeout requested after the stop")
        self.assertEqual([e.byte for e in sb.rec.feeds()], [b"\0"] * 17 + [b"V"],
                         "no feed after the signal, then the magic close")
        sb.wait_actions_done()        # a reboot wrongly started would have run by now
        self.assertEqual(sb.actions(), [])

    def test_without_watchdog_critical_load_reboots_every_cycle_after_the_restarts(self):
        sb = self.sandbox(services=("dropbear", "ntpclient"), watchdog=False,
                          loadavg=HIGH_LOAD).start()
        with sb.before_cycle(6):     # held there: nothing more starts meanwhile
            self.assertEqual(sb.timeline(5), {CRON: [3], LOAD: [3, 4, 5]})
            self.assertEqual([t for p, t in sb.in_cycle(3) if p in (WARNING, EMERG)], [CRON, LOAD])
            self.assertActions(sb, [("/etc/init.d/cron", "restart")] + [("/sbin/reboot", "")] * 3)


@unittest.skipIf(EMULATED, "the emulator's system calls are not the daemon's")
class RefusedPauseTest(CycleTestCase):
    """The kernel refuses the pause: pselect6 fails with ENOSYS (a kernel or an
    emulator without it), injected by strace; the daemon waits another way."""

    def test_ticks_keep_their_length_and_children_are_reaped_once(self):
        # From the third pause on; then the other way of waiting refused too.
        for refused in ("pselect6", "pselect6,rt_sigtimedwait"):
            with self.subTest(refused=refused):
                sb = self.sandbox(services=("dropbear", "ntpclient"))
                sb.start(strace=refused, strace_args=["-e", f"inject={refused}:error=ENOSYS:when=3+"])
                cpu, began = cpu_seconds(sb.daemon_pid), time.monotonic()
                with sb.before_cycle(2):
                    released = time.monotonic()     # the daemon goes on after this
                # Up to cycle 3 no child ends and cuts a pause short: the six
                # pauses before it, all refused, last a tick each at least.
                between = sb.wait_cycle_begun(3).time - released
                self.assertGreaterEqual(between, 6 * sb.tick,
                                        "pauses shorter than a tick: the loop spins")
                with sb.before_cycle(8):
                    used = cpu_seconds(sb.daemon_pid) - cpu
                    took = time.monotonic() - began
                    feeds = sb.rec.feeds()
                self.assertEqual(len(feeds), 47)
                self.assertLess(used, took / 4, "the daemon was busy, not pausing")
                self.assertEqual(sb.timeline(7), {CRON: [3, 6]})
                calls = sb.rec.wait_until(lambda ev: len(sb.actions()) >= 2 and sb.actions(),
                                          DEFAULT_DEADLINE, "two restarts")
                self.assertEqual([call[:2] for call in calls], [("/etc/init.d/cron", "restart")] * 2)
                pids = [pid for _, _, pid in calls]
                sb.wait_reaped(pids)
                sb.wait_cycle_begun(9)    # a second line would have come by now
                self.assertEqual(sb.wait_reaped(pids), {pid: 1 for pid in pids})
                sb.signal(signal.SIGTERM)
                self.assertEqual(sb.exit_status(), "exited 0")
                sb.rec.wait_closed()
                self.assertEqual(sb.rec.feeds()[-1].byte, b"V")
                self.assertIn("ENOSYS (Function not implemented) (INJECTED)", sb.strace_log())

    def test_a_stop_signal_ends_the_pause_at_once(self):
        # The production daemon, 5 s ticks, every pause refused.
        sb = self.sandbox(services=BASE_SERVICES, fast=False)
        started = time.monotonic()      # before the first feed
        sb.start(strace="pselect6", strace_args=["-e", "inject=pselect6:error=ENOSYS"])
        second = sb.rec.wait_feeds(2)
        self.assertGreaterEqual(second.time - started, sb.tick, "the loop did not pause")
        # Signalled at once: the tick it cuts short has most of its 5 s to go.
        signalled = time.monotonic()
        sb.signal(signal.SIGTERM)
        self.assertEqual(sb.exit_status(), "exited 0")
        closed = sb.rec.wait_closed()
        self.assertLess(closed.time - signalled, sb.tick / 2,
                        "the stop waited for the end of the tick")
        self.assertEqual([e.byte for e in sb.rec.feeds()], [b"\0", b"\0", b"V"])
        self.assertEqual(sb.rec.texts()[-1], STOPPING)


class ConfigTest(CycleTestCase):
    def test_without_configuration_only_load_and_base_services_are_watched(self):
        sb = self.sandbox(services=BASE_SERVICES).start()
        self.assertTimeline(sb, 13, {})
        self.assertNotIn(RELOAD, sb.rec.texts())

    def test_reload_follows_the_file_modification_time(self):
        t0 = 1_700_000_000
        sb = self.sandbox(services=BASE_SERVICES + ("openvpn",))
        sb.write_config(zarvik(mode="router"), mtime=t0)
        sb.start()
        path = sb.host_path("/etc/config/zarvik")
        for cycle, change in ((4, lambda: os.utime(path, (t0 + 100, t0 + 100))),
                              (5, lambda: os.utime(path, (t0 + 50, t0 + 50))),   # backwards
                              (6, lambda: os.utime(path, (0, 0))),               # backwards too
                              (7, lambda: os.unlink(path))):
            with sb.before_cycle(cycle):
                change()
        with sb.before_cycle(8):
            sb.kill_service("openvpn")    # still watched: router mode outlives the file
        self.assertTimeline(sb, 11, {OPENVPN: [10]})
        self.assertEqual(sb.timeline(11, also=(RELOAD,)), {RELOAD: [1, 4], OPENVPN: [10]})
        self.assertEqual({e.pri for e in sb.rec.logs() if e.text == RELOAD}, {INFO})

    def test_file_dated_zero_is_reloaded_every_cycle(self):
        sb = self.sandbox(services=BASE_SERVICES)
        sb.write_config(zarvik(mode="ap"), mtime=0)
        sb.start()
        sb.wait_cycle_done(4)
        self.assertEqual(sb.timeline(4, also=(RELOAD,)), {RELOAD: [1, 2, 3, 4]})

    def test_state_directory_overrides_the_file_but_brings_no_reload(self):
        sb = self.sandbox(services=BASE_SERVICES, config=zarvik(chilli="0"))
        sb.write_state("zarvik.network.chilli=1\n")
        sb.start()
        with sb.before_cycle(4):
            sb.write_state("zarvik.network.chilli=0\n")    # not seen until the file changes
        with sb.before_cycle(7):
            mtime = os.stat(sb.host_path("/etc/config/zarvik")).st_mtime + 10
            os.utime(sb.host_path("/etc/config/zarvik"), (mtime, mtime))
        sb.wait_cycle_done(10)
        self.assertEqual(sb.timeline(10, also=(RELOAD,)),
                         {RELOAD: [1, 7], CHILLI: [3, 6], DNSMASQ: [3, 6]})

    def test_a_delta_that_cannot_be_read_is_skipped(self):
        # The package switches chilli on, the delta that can be read sets
        # router mode; the other one would switch both off if it were read.
        cases = [("/var/state/zarvik", "huge"), ("/var/state/zarvik", "unreadable"),
                 ("/var/state/zarvik", "fifo"), ("/tmp/.uci/zarvik", "huge")]
        off = b"zarvik.network.chilli=0\nzarvik.network.mode=ap\n"
        for bad, kind in cases:
            with self.subTest(delta=bad, kind=kind):
                sb = self.sandbox(services=BASE_SERVICES, config=zarvik(chilli="1"))
                good = "/tmp/.uci/zarvik" if bad == "/var/state/zarvik" else "/var/state/zarvik"
                sb.write_file(good, "zarvik.network.mode=router\n")
                path = sb.host_path(bad)
                os.makedirs(os.path.dirname(path), exist_ok=True)
                if kind == "fifo":
                    os.mkfifo(path, 0o666)
                else:
                    with open(path, "wb") as f:
                        f.write(off)
                        if kind == "huge":    # far over any bound; sparse, so cheap
                            f.truncate(64 << 20)
                    os.chmod(path, 0 if kind == "unreadable" else 0o644)
                sb.start()
                self.assertTimeline(sb, 4, {OPENVPN: [3], CHILLI: [3], DNSMASQ: [3]})

    def test_a_broken_package_after_a_good_one_switches_the_checks_off(self):
        t0 = 1_700_000_000
        sb = self.sandbox(services=BASE_SERVICES + ("dnsmasq",))
        sb.write_config(zarvik(chilli="1"), mtime=t0)
        sb.start()
        with sb.before_cycle(2):     # chilli missing once; then an unknown keyword
            sb.write_config(zarvik(chilli="1") + "value a b\n", mtime=t0 + 1)
        self.assertTimeline(sb, 6, {})
        self.assertEqual(sb.timeline(6, also=(RELOAD,)), {RELOAD: [1, 2]})

    def test_a_check_switched_off_keeps_its_count(self):
        t0 = 1_700_000_000
        sb = self.sandbox(services=BASE_SERVICES + ("dnsmasq",))
        sb.write_config(zarvik(chilli="1"), mtime=t0)
        sb.start()
        with sb.before_cycle(3):     # chilli missing in cycles 1 and 2, then off for two
            sb.write_config(zarvik(chilli="0"), mtime=t0 + 1)
        with sb.before_cycle(5):     # on again: the third cycle missing
            sb.write_config(zarvik(chilli="1"), mtime=t0 + 2)
        self.assertTimeline(sb, 7, {CHILLI: [5]})
        self.assertEqual(sb.timeline(7, also=(RELOAD,)), {RELOAD: [1, 3, 5], CHILLI: [5]})

    def test_router_mode_and_own_vpn_service(self):
        cases = [
            (dict(mode="router"), {OPENVPN: [3, 6]}),
            (dict(mode="ap router", vpn_service="zvvpn"), {}),
            (dict(mode="Router"), {}),
        ]
        for options, expected in cases:
            with self.subTest(**options):
                sb = self.sandbox(services=BASE_SERVICES, config=zarvik(**options)).start()
                self.assertTimeline(sb, 7, expected)
                if expected:
                    pids = self.assertActions(sb, [("/etc/init.d/zarvik", "start"),
                                                   ("/etc/init.d/openvpn", "restart")] * 2)
                    self.assertLess(pids[0], pids[1])
                    self.assertEqual([t for _, t in sb.in_cycle(3) if t == OPENVPN], [OPENVPN])

    def test_chilli_group_with_and_without_traffic_control(self):
        cases = [
            (dict(chilli="1", tc="1"), [CHILLI, TM_TCP, DNSMASQ],
             [("/etc/init.d/chilli", "restart"), ("/etc/tc/restart", ""),
              ("/etc/init.d/dnsmasq", "restart")]),
            (dict(chilli="1", tc="0"), [CHILLI, DNSMASQ],
             [("/etc/init.d/chilli", "restart"), ("/etc/init.d/dnsmasq", "restart")]),
            (dict(chilli="true", tc="1", vpn_service="zvvpn"), [CHILLI, DNSMASQ],
             [("/etc/init.d/chilli", "restart"), ("/etc/init.d/dnsmasq", "restart")]),
        ]
        for options, messages, calls in cases:
            with self.subTest(**options):
                sb = self.sandbox(services=BASE_SERVICES, config=zarvik(**options)).start()
                self.assertTimeline(sb, 4, {m: [3] for m in messages})
                self.assertEqual([t for p, t in sb.in_cycle(3) if p == WARNING], messages)
                pids = self.assertActions(sb, calls)
                self.assertEqual(pids, sorted(pids), "forked in table order")


class VpnRouteTest(CycleTestCase):
    def test_missing_route_pulse_and_reboot_timeline(self):
        sb = self.sandbox(services=BASE_SERVICES + ("chilli", "dnsmasq"),
                          config=zarvik(vpn_routing="1", chilli="1"))
        sb.install_action("/etc/init.d/cron", revive="crond")
        sb.install_action("/etc/init.d/dnsmasq", revive="dnsmasq")
        sb.start()
        with sb.before_cycle(28):
            sb.kill_service("crond")
            sb.kill_service("dnsmasq")
        self.assertTimeline(sb, 61, {PULSE: [12, 24, 36, 48, 60], REBOOT: [30, 60],
                                     CRON: [30], DNSMASQ: [30]})
        self.assertEqual([t for p, t in sb.in_cycle(30) if p == WARNING], [CRON, REBOOT, DNSMASQ])
        self.assertEqual([t for p, t in sb.in_cycle(60) if p == WARNING], [PULSE, REBOOT])
        calls = sb.actions()
        pulse = [c for c in calls if c[0] == "/sbin/zv_pulse"]
        self.assertEqual({c[1] for c in pulse}, {"get_new"})
        self.assertEqual([c[1] for c in calls if c[0] == "/sbin/reboot"], ["", ""])

        def pids(path):   # the scripts run side by side: fork order is pid order
            return sorted(pid for p, _, pid in calls if p == path)
        self.assertLess(pids("/etc/init.d/cron")[0], pids("/sbin/reboot")[0])
        self.assertLess(pids("/sbin/reboot")[0], pids("/etc/init.d/dnsmasq")[0])
        self.assertLess(pids("/sbin/zv_pulse")[-1], pids("/sbin/reboot")[-1])
        self.assertChildrenReapedOnce(sb, [c[2] for c in calls])

    def test_tunnel_route_appearing_resets_both_counts(self):
        sb = self.sandbox(services=BASE_SERVICES, config=zarvik(vpn_routing="1"))

        def setup(sb):
            sb.tunnel(True)
            self.assertIn("tun.zv", sb.route_table())
        sb.start(setup=setup)
        with sb.before_cycle(2):
            sb.tunnel(False)
            self.assertNotIn("tun.zv", sb.route_table())
        with sb.before_cycle(15):
            sb.tunnel(True)
        # Without the reset in cycle 15 the reboot would come in cycle 31.
        self.assertTimeline(sb, 32, {PULSE: [13]})


class ScaleTest(CycleTestCase):
    CROWD = 10_000

    def test_check_cycle_with_ten_thousand_processes(self):
        sb = self.sandbox(config=zarvik(mode="router", vpn_routing="1", chilli="1", tc="1"))
        watched = BASE_SERVICES + ("openvpn", "chilli", "dnsmasq", "tm_tcp")

        def setup(sb):
            sb.start_crowd(self.CROWD)
            # Started after the crowd, so every lookup walks past all of it.
            sb.start_services(watched)
            sb.tunnel(True)
        sb.start(setup=setup)
        self.assertGreater(len(sb.members()), self.CROWD)
        cycles = 5
        self.assertTimeline(sb, cycles, {})
        # From the daemon's open of /proc/loadavg to the feed that follows the cycle.
        events = sb.rec.events()
        took = []
        for mark in sb.rec.cycles()[:cycles]:
            feed = next(e for e in events[mark.seq:] if e.kind == "feed")
            took.append(feed.time - mark.time)
        print(f"\n  check cycle with {len(sb.members())} processes in the sandbox, "
              f"7 services and the route: {', '.join(f'{t * 1000:.0f}' for t in took)} ms")
        # One pause and one cycle must fit in the watchdog's 30 s.
        self.assertLess(max(took), 20.0)


if __name__ == "__main__":
    unittest.main()
