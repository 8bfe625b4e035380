#!/usr/bin/env python3
"""Hammers the emulated router's host forwards while its board is reset
again and again, and counts how often the emulator itself dies.

The emulator's user-mode network (libslirp) handles every connection from
the host to the guest. A reset of the board stops and restarts the guest's
pcnet card while the host's connections are still open: slirp goes on
sending to a card that refuses frames ("Slirp: Failed to send packet"), and
the guest, booted again, answers the old connections with resets. This
tool makes that happen often: host threads (127.0.0.1 only) keep opening
connections to the ssh and DNS forwards, send whole or half requests,
trickle bytes, close them or reset them (SO_LINGER 0), and hold some open
across the resets; meanwhile the board is reset through QMP (system_reset),
each time after the guest's console has said "rcS: network up" and a few
seconds of traffic have followed.

The emulator's end is judged by its exit status: killed by a signal
(SIGSEGV: -11) is a crash; its stderr's last lines are shown and kept
(rundir/crash-N/). After a crash the router is booted again and the run
goes on until --minutes have passed (wall clock, the run's bound).

Prints one line per reset and a summary: resets done, crashes, emulator
time, resets per crash. Exit status 1 if the emulator crashed.

Usage: netstress.py --image DIR --key FILE [--work DIR] [--minutes N] [--seed N]
"""

import argparse
import os
import random
import shutil
import signal
import socket
import struct
import sys
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import tour  # noqa: E402
from tour import say  # noqa: E402

UP_LINE = "rcS: network up"
BOOT_LIMIT = 90           # s from a reset to the network being up, else the cycle is counted as lost
WORKERS = 8               # host threads opening connections
HOLDERS = 24              # connections kept open across the resets


class Hammer:
    """Host-side traffic on the forwards, until stop()."""

    def __init__(self, ports, seed):
        self.ports = ports
        self.rng = random.Random(seed)
        self.stopping = threading.Event()
        self.opened = 0
        self.lock = threading.Lock()
        self.threads = [threading.Thread(target=self.worker, args=(i,), daemon=True) for i in range(WORKERS)]
        self.threads.append(threading.Thread(target=self.holder, daemon=True))

    def start(self):
        for t in self.threads:
            t.start()

    def stop(self):
        self.stopping.set()
        for t in self.threads:
            t.join(timeout=10)

    def connect(self, port, timeout=2.0):
        s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        s.settimeout(timeout)
        try:
            s.connect(("127.0.0.1", port))
        except OSError:
            s.close()
            return None
        with self.lock:
            self.opened += 1
        return s

    @staticmethod
    def reset(s):
        """Closes with a reset instead of a FIN."""
        try:
            s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
        except OSError:
            pass
        s.close()

    def worker(self, i):
        rng = random.Random(self.rng.random() + i)
        while not self.stopping.is_set():
            port = rng.choice(self.ports)
            s = self.connect(port)
            if s is None:
                self.stopping.wait(0.05)
                continue
            try:
                req = tour.dns_message(tour.LOCAL_NAME, rng.randrange(65536)) if port == self.ports[1] else b"SSH-2.0-netstress\r\n"
                what = rng.randrange(5)
                if what == 0:          # connect and close at once
                    pass
                elif what == 1:        # half a request, then a reset
                    s.sendall(req[:len(req) // 2])
                    self.stopping.wait(rng.uniform(0, 0.3))
                    self.reset(s)
                    continue
                elif what == 2:        # the whole request, read what comes, close
                    s.sendall(req)
                    s.recv(4096)
                elif what == 3:        # trickle the request a byte at a time
                    for b in req[:rng.randrange(1, len(req))]:
                        s.send(bytes([b]))
                        if self.stopping.wait(rng.uniform(0, 0.05)):
                            break
                else:                  # the request and a reset before the answer
                    s.sendall(req)
                    self.reset(s)
                    continue
            except OSError:
                pass
            if rng.random() < 0.5:
                self.reset(s)
            else:
                s.close()

    def holder(self):
        """Keeps HOLDERS connections open, each writing a byte now and then,
        replacing those that end; every one still open at a reset meets the
        guest booted again."""
        rng = random.Random(self.rng.random())
        held = []
        while not self.stopping.is_set():
            while len(held) < HOLDERS and not self.stopping.is_set():
                s = self.connect(rng.choice(self.ports), timeout=1.0)
                if s is None:
                    break
                s.setblocking(False)
                held.append(s)
            for s in list(held):
                try:
                    s.send(b"x")
                    s.recv(4096)
                except BlockingIOError:
                    pass
                except OSError:
                    held.remove(s)
                    s.close()
            self.stopping.wait(rng.uniform(0.05, 0.3))
        for s in held:
            self.reset(s)


def run(args):
    end = time.monotonic() + args.minutes * 60
    resets = crashes = lost = 0
    qemu_time = 0.0
    boot_no = 0
    while time.monotonic() < end:
        boot_no += 1
        rundir = os.path.join(args.work, "netstress", f"boot-{boot_no}")
        shutil.rmtree(rundir, ignore_errors=True)
        os.makedirs(rundir)
        left = end - time.monotonic()
        r = tour.Router(args.image, args.key, rundir, deadline=left + 30)
        r.boot()
        hammer = Hammer([r.ssh_port, r.dns_port], args.seed + boot_no)
        hammer.start()
        after = 0.0
        while time.monotonic() < end and r.alive():
            up = r.vm.wait_line("console", UP_LINE, after, min(BOOT_LIMIT, max(1.0, end - time.monotonic())))
            if up is None:
                if r.alive() and time.monotonic() < end:
                    lost += 1
                    say(f"  [{r.now():7.1f}] network not up {BOOT_LIMIT} s after the reset; resetting again")
                    after = r.now()
                    r.vm.qmp("system_reset")
                continue
            # Traffic for a few seconds with the guest serving, then the reset
            # with all of it still going.
            time.sleep(random.uniform(2, 8))
            if not r.alive() or time.monotonic() >= end:
                break
            after = r.now()
            r.vm.qmp("system_reset")
            t = r.vm.wait_event("RESET", after, timeout=10)
            if t is not None:
                resets += 1
                say(f"  [{t:7.1f}] reset {resets} (network up at {up:.1f} s, "
                    f"{hammer.opened} connections opened)")
        hammer.stop()
        status = r.vm.wait(0) if not r.alive() else None
        qemu_time += r.now()
        if status is not None and status < 0 and not r.vm.killed:
            crashes += 1
            crash = os.path.join(args.work, "netstress", f"crash-{crashes}")
            shutil.rmtree(crash, ignore_errors=True)
            shutil.copytree(rundir, crash, ignore=shutil.ignore_patterns("*.sock", "trace.txt"))
            with open(os.path.join(rundir, "qemu.stderr"), errors="replace") as f:
                tail = f.read().splitlines()[-3:]
            say(f"  [{r.now():7.1f}] CRASH {crashes}: the emulator died of {signal.Signals(-status).name} "
                f"after reset {resets} (kept in {crash}); stderr: {' | '.join(tail)}")
            r.vm.kill()
        else:
            r.shutdown()
    say(f"emulator: {r.vm.qemu} ({tour.vm.qemu_version(r.vm.qemu)})")
    per = f"{resets / crashes:.1f} resets per crash" if crashes else "no crash"
    say(f"netstress: {resets} resets, {crashes} crashes, {lost} boots without network, "
        f"{qemu_time / 60:.1f} min of emulator time; {per}")
    return 1 if crashes else 0


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--image", required=True)
    ap.add_argument("--key", required=True)
    ap.add_argument("--work", default=None)
    ap.add_argument("--minutes", type=float, default=10)
    ap.add_argument("--seed", type=int, default=1)
    args = ap.parse_args()
    args.work = args.work or args.image
    random.seed(args.seed)
    return run(args)


if __name__ == "__main__":
    sys.exit(main())
