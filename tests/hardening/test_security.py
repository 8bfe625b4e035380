"""What the daemon hands to the programs it starts: exactly the table's fixed
argument lists, its own environment, the standard descriptors and the control
socket and nothing else (no watchdog device, no log connection, no file of a
probe), no blocked and no ignored signal."""

import os
import shutil
import signal
import unittest

from hardening import (ACTION_SCRIPTS, STOPPING, WATCH_ALL_CONFIG, HardSandbox, helper_path,
                       read_text, soak_daemon_path, wait_for)
from zvsandbox import signal_masks, status_fields

ARGUMENTS = {
    "/etc/init.d/cron": ["restart"], "/etc/init.d/dropbear": ["restart"],
    "/etc/init.d/zarvik": ["start"], "/etc/init.d/openvpn": ["restart"],
    "/etc/init.d/chilli": ["restart"], "/etc/init.d/dnsmasq": ["restart"],
    "/etc/tc/restart": [], "/sbin/zv_pulse": ["get_new"], "/sbin/reboot": [],
}


class ChildHandOverTest(unittest.TestCase):
    def test_what_children_inherit(self):
        sb = HardSandbox.for_test(self, daemon=soak_daemon_path(), tick=0.004,
                                  config=WATCH_ALL_CONFIG, loadavg="0.00 0.00 0.00 1/50 100\n")
        for path in ACTION_SCRIPTS:
            if path in ARGUMENTS:   # the hotplug script is run by /bin/sh: stays a script
                shutil.copy(helper_path(), sb.host_path(path))
        sb.start()
        pid = sb.daemon_pid
        # Every program of the table at least once (the reboot comes in cycle 30).
        wait_for(lambda: len({self.record(f)[0][0] for f in self.records(sb)}) == len(ARGUMENTS),
                 60, "every action program run", interval=0.1)
        daemon_env = sorted(x for x in (read_text(f"/proc/{pid}/environ") or "").split("\0") if x)
        daemon_std = {fd: os.readlink(f"/proc/{pid}/fd/{fd}") for fd in (0, 1, 2)}
        control = [fd for fd in os.listdir(f"/proc/{pid}/fd")
                   if os.readlink(f"/proc/{pid}/fd/{fd}").startswith("socket:")]
        self.assertTrue(control)

        seen = set()
        for path in self.records(sb):
            argv, fds, env, sig = self.record(path)
            with self.subTest(program=argv[0]):
                self.assertEqual(argv[1:], ARGUMENTS[argv[0]])
                self.assertEqual(sorted(env), daemon_env)
                self.assertEqual({fd: t for fd, t in fds.items() if fd < 3}, daemon_std)
                extra = {fd: t for fd, t in fds.items() if fd >= 3}
                self.assertEqual(len(extra), 1, extra)
                self.assertRegex(next(iter(extra.values())), r"^socket:\[\d+\]$")
                self.assertEqual(sig["SigBlk"], 0, "nothing blocked")
                self.assertEqual(sig["SigIgn"], 0, "nothing ignored")
                seen.add(argv[0])
        self.assertEqual(seen, set(ARGUMENTS))
        sb.signal(signal.SIGTERM)
        self.assertEqual(sb.exit_status(), "exited 0")
        sb.rec.wait_log(STOPPING)

    @staticmethod
    def records(sb):
        return [os.path.join(sb.out, f) for f in os.listdir(sb.out) if f.startswith("child.")
                and (read_text(os.path.join(sb.out, f)) or "").rstrip().split("\n")[-1]
                .startswith("Sig")]

    @staticmethod
    def record(path):
        argv, fds, env, status = [], {}, [], []
        for line in read_text(path).splitlines():
            kind, _, rest = line.partition(" ")
            if kind == "arg":
                argv.append(rest)
            elif kind == "fd":
                fd, _, target = rest.partition(" ")
                fds[int(fd)] = target
            elif kind == "env":
                env.append(rest)
            else:
                status.append(line)    # the lines of the child's status file
        return argv, fds, env, signal_masks(status_fields("\n".join(status)))


if __name__ == "__main__":
    unittest.main()
