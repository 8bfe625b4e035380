"""The faults a soak (board/router/soak.py) draws from, each an Item:

    name: str             unique
    group: str            its class in the summaries
    takes_down: tuple     services it leaves absent: their "The ... process
                          died, restarting" lines are expected
    reset: str | None     what resets the board: None (nothing may),
                          "kernel" (an orderly reboot), "hardware" (the
                          device's timeout), "request" (the daemon's 1 s
                          timeout under critical load), "any"
    typical_s: float      about how long it takes from the fault to its
                          verdict (the soak starts no fault that cannot end
                          before its deadline)
    needs: frozenset      what it uses on the router (service names,
                          "settings", "route"; "board": all of it), so that
                          faults that share nothing can run side by side
    ready(r) -> [str]     what keeps it from running on this router now;
                          [] = it can run
    inject(r) -> float    does the fault, returns its host time at once
    judge(r, t_fault, rec)  waits (bounded) for what the fault must lead to,
                          fills rec with its times and rec["problems"]

Here: the fault campaign's ways of hanging the router (faults.py, all but
the one that needs a router without the i6300ESB), the services the tour
kills, a settings commit that changes nothing, and a kill during such a
commit's reload. jobs.py adds the rest of the router's job (items()).

Every judge is safe in a thread beside another's (the console takes one
command at a time; each judge reads only lines and events after its own
fault) and bounded: a reset it does not expect is reported, never waited on.
"""

import re
import time

import faults
import tour
from tour import dns_query, LOCAL_NAME, LOCAL_ADDR

CYCLE = tour.CHECK_CYCLE
RESET_BOUND = faults.RESET_BOUND          # a hang -> the device's reset
# reset -> ssh and DNS answer. The campaign holds a quiet host's boot to
# 15 s; the soak runs beside the board's guests (CI) and other emulators,
# where the same boot took up to 14 s (the kernel's clock calibration and
# its entropy, which dnsmasq and dropbear wait for, stretch with the host's
# load): a reset must bring the router back within one watchdog period.
SERVE_BOUND = 30.0
REQUEST_BOUND = faults.REQUEST_BOUND      # the critical-load line -> WATCHDOG
RESTART_MIN = 2 * CYCLE - 10              # kill -> "died": three misses, the first at the next cycle
RESTART_MAX = 3 * CYCLE + 15              # ... at most three cycles and the cycle's own time
BACK_BOUND = 20.0                         # "died" -> the service answers a client again
RELOAD_BOUND = CYCLE + 10                 # a commit -> "zarvik config changed, reloading"
ARMED = "Opened /dev/watchdog"
START_LINES = ["checking board name", "got board: [zv-malta]", ARMED]
CRITICAL = faults.CRITICAL
CHILD = "Child returned (pid"
DIED = {"crond": "The cron process died, restarting", "dropbear": "The ssh process died, restarting",
        "dnsmasq": "The dnsmasq process died, restarting", "chilli": "The chilli process died, restarting",
        "ntpclient": "The ntpclient process died, restarting", "tm_tcp": "The tm_tcp process died, restarting",
        "openvpn": "The openvpn process died, calling zarvik_init, restarting vpn"}
DIED_RE = re.compile(r"The (\w+) process died")
LOG_NAME = {"cron": "crond", "ssh": "dropbear"}   # the name in the line -> the process


def rnd(v, n=2):
    return None if v is None else round(v, n)


def in_order(r, texts, after, timeout, port="syslog"):
    """Host times of the first lines holding each of `texts`, one after the
    other in the order they came, from `after` on; None for each not seen
    within `timeout`."""
    end = time.monotonic() + timeout
    while True:
        found = []
        for t, s in r.vm.lines(port, after):
            if len(found) < len(texts) and texts[len(found)] in s:
                found.append(t)
        if len(found) == len(texts) or time.monotonic() >= end or not r.alive():
            return found + [None] * (len(texts) - len(found))
        time.sleep(0.2)


def sh(r, command, timeout=15):
    """The console's answer, or None when it gives none (a hung guest).
    After a boot the console's shell waits for Enter: pressed, and the
    command tried once more."""
    for _ in range(2):
        try:
            return r.sh(command, timeout)
        except RuntimeError:
            if not r.wait_console(min(timeout, 20)):
                return None
    return None


def background(command):
    """A campaign command that ends in "&", as one the console's wrapper
    (status and markers after it) can follow."""
    return "{ " + command + " }" if command.rstrip().endswith("&") else command


def resets_between(r, t0, t1):
    return [(t, e) for t, e, _ in list(r.events) if e in ("RESET", "WATCHDOG") and t0 <= t <= t1]


def armed(r):
    """[] when the daemon runs with the device armed, else why not."""
    out = sh(r, "pidof zv_watchd >/dev/null && cat /sys/class/watchdog/watchdog0/state")
    if out is None:
        return ["the console does not answer"]
    return [] if out[1] == "active" else ["the daemon does not run with the device armed"]


def enabled(value):
    """How the daemon reads a flag: on with a '1' in it, or "true"."""
    return "1" in value or "true" in value


def watched(r):
    """The services the settings in force have the daemon watch: the file,
    then the run-time state's changes (the later wins), as its last reload
    read them when the file has not changed since."""
    out = sh(r, "cat /etc/config/zarvik; echo @@state; cat /var/state/zarvik /tmp/.uci/zarvik 2>/dev/null")
    text, _, state = (out[1] if out else "").partition("@@state")
    m = re.search(r"option\s+chilli\s+'?([^'\s]*)", text)
    chilli = m.group(1) if m else ""
    for m in re.finditer(r"zarvik\.network\.chilli='?([^'\s]*)", state):
        chilli = m.group(1)
    on = {"crond", "dropbear", "ntpclient"}
    if enabled(chilli):
        on |= {"chilli", "dnsmasq"}
    return on


class Item:
    name = group = ""
    takes_down = ()
    reset = None
    typical_s = 60.0
    needs = frozenset(["board"])

    def ready(self, r):
        return armed(r)

    def inject(self, r):
        raise NotImplementedError

    def judge(self, r, t_fault, rec):
        raise NotImplementedError

    # --- shared by the items that reset the board ---
    def back(self, r, t_reset, rec, want_bootstatus):
        """After a reset: ssh and DNS within their bound, the daemon's
        start-up lines in order, bootstatus."""
        p = rec["problems"]
        # The probes start once the guest's network is up: connections
        # forwarded while its card is being reset are what the emulator's
        # user-mode network crashed on once (docs/soak.md). No answer can
        # come before it anyway; the times still count from the reset.
        in_order(r, ["rcS: network up"], t_reset, 45, "console")
        s, d = faults.serving(r, t_reset, 60)
        rec["t_first_ssh"], rec["t_first_dns"] = rnd(s), rnd(d)
        if s is None or d is None:
            p.append("not serving again within 60 s (ssh %s, DNS %s)" % ("ok" if s else "no", "ok" if d else "no"))
            return
        rec["reset_to_ssh_s"], rec["reset_to_dns_s"] = rnd(s - t_reset), rnd(d - t_reset)
        rec["reset_to_serving_s"] = rnd(max(s, d) - t_reset)
        rec["t_serving"] = rnd(max(s, d))
        if max(s, d) - t_reset > SERVE_BOUND:
            p.append(f"serving {max(s, d) - t_reset:.1f} s after the reset, bound {SERVE_BOUND:.0f} s")
        lines = in_order(r, START_LINES, t_reset, 30)
        if None in lines:
            p.append(f"the daemon's start-up after the boot: no \"{START_LINES[lines.index(None)]}\"")
        else:
            rec["t_armed"] = rnd(lines[-1])
        r.wait_console(30)       # the console's shell waits for Enter after a boot
        out = sh(r, "cat /sys/class/watchdog/watchdog0/bootstatus", 30)
        if out is None:
            p.append("the console did not answer after the boot")
        else:
            rec["bootstatus"] = int(out[1]) if out[1].isdigit() else out[1]
            if rec["bootstatus"] != want_bootstatus:
                p.append(f"bootstatus {out[1]}, wanted {want_bootstatus}")


class CampaignFault(Item):
    """One of the fault campaign's rows (faults.py), typed on the console;
    in the background where the command runs on while the board goes on."""
    in_background = False

    def __init__(self, fault):
        self.fault = fault
        self.name = fault.name

    def inject(self, r):
        t = r.now()
        if self.in_background:
            sh(r, background(self.fault.inject))
        else:
            r.vm.send(self.fault.inject + "\n")
        return t


class Hang(CampaignFault):
    """The router stops: the daemon, the kernel or the CPU. The device
    resets it within its timeout, nothing else does, and it serves again."""
    group = "hang"
    reset = "hardware"
    typical_s = 40.0

    def judge(self, r, t_fault, rec):
        p = rec["problems"]
        t_reset = r.vm.wait_event("RESET", t_fault, 45)
        if t_reset is None:
            p.append("no reset within 45 s")
            return
        rec["t_reset"] = rnd(t_reset)
        rec["fault_to_reset_s"] = rnd(t_reset - t_fault)
        wd = [t for t, e in resets_between(r, t_fault, t_reset) if e == "WATCHDOG"]
        before = [t for t in r.vm.feeds() if t <= t_reset] if r.vm.want_feeds else []
        last = before[-1] if before else None
        rec["t_last_feed"] = rnd(last)
        if not wd:
            p.append("RESET without WATCHDOG: not the device")
        elif last is not None and wd[0] - last <= REQUEST_BOUND or in_order(r, [CRITICAL], t_fault, 0)[0]:
            p.append("the daemon's request, not the device's timeout")
        proven = t_reset - t_fault <= RESET_BOUND or (last is not None and t_reset - last <= RESET_BOUND)
        if not proven:
            p.append(f"reset {t_reset - t_fault:.1f} s after the fault, bound {RESET_BOUND:.0f} s")
        if self.name == "daemon killed" and in_order(r, ["watchdog did not stop!"], t_fault, 0, "console")[0] is None:
            p.append("the kernel did not log \"watchdog did not stop!\"")
        self.back(r, t_reset, rec, 32)


class CriticalLoad(CampaignFault):
    """The load read at the limit: after three cycles the daemon's line,
    then its 1 s timeout on the device resets the board."""
    group = "load"
    reset = "request"
    typical_s = 95.0
    bound = 3 * CYCLE + 10

    in_background = True

    def judge(self, r, t_fault, rec):
        p = rec["problems"]
        crit, = in_order(r, [CRITICAL], t_fault, self.bound + 5)
        t_reset = r.vm.wait_event("RESET", t_fault, 10 if crit is not None else 0)
        rec["t_critical_line"], rec["t_reset"] = rnd(crit), rnd(t_reset)
        if crit is None or t_reset is None:
            p.append("no critical-load line" if crit is None else "no reset after the critical-load line")
            r.vm.wait_event("RESET", t_fault, 20)
            return
        rec["fault_to_line_s"] = rnd(crit - t_fault)
        rec["fault_to_reset_s"] = rnd(t_reset - t_fault)
        if crit - t_fault > self.bound:
            p.append(f"the request {crit - t_fault:.0f} s after the load, bound {self.bound} s (3 check cycles)")
        wd = [t for t, e in resets_between(r, t_fault, t_reset) if e == "WATCHDOG"]
        if not wd:
            p.append("RESET without WATCHDOG")
        elif wd[0] - crit > REQUEST_BOUND:
            p.append(f"WATCHDOG {wd[0] - crit:.2f} s after the request, bound {REQUEST_BOUND} s")
        self.back(r, t_reset, rec, 32)


class ForkBomb(CampaignFault):
    """Busy children one after the other until the daemon's load rule asks
    the device for its reset (or the device resets a starved board)."""
    group = "load"
    reset = "any"
    typical_s = 180.0

    in_background = True

    def judge(self, r, t_fault, rec):
        p = rec["problems"]
        t_reset = r.vm.wait_event("RESET", t_fault, self.fault.wait)
        if t_reset is None:
            p.append(f"no reset within {self.fault.wait} s")
            return
        rec["t_reset"] = rnd(t_reset)
        rec["fault_to_reset_s"] = rnd(t_reset - t_fault)
        wd = [t for t, e in resets_between(r, t_fault, t_reset) if e == "WATCHDOG"]
        crit, = in_order(r, [CRITICAL], t_fault, 0)
        rec["t_critical_line"] = rnd(crit)
        rec["reset_by"] = "the daemon's request" if crit is not None else "the hardware watchdog"
        if not wd:
            p.append("RESET without WATCHDOG")
        self.back(r, t_reset, rec, 32)


class Memory(CampaignFault):
    """A hog until the OOM killer acts. Whatever it takes comes back: the
    hog (nothing more happens), a watched service (the daemon restarts it),
    the daemon (the device resets the board)."""
    group = "memory"
    reset = "any"
    typical_s = 40.0

    in_background = True

    def __init__(self, fault):
        super().__init__(fault)
        self.name = "memory exhausted, the hog unprotected"

    def judge(self, r, t_fault, rec):
        p = rec["problems"]
        t_oom, = in_order(r, ["Out of memory"], t_fault, 60, "console")
        if t_oom is None:
            p.append("the OOM killer did not act within 60 s")
            return
        rec["t_oom"] = rnd(t_oom)
        time.sleep(2)
        killed = [m.group(1) for m in (re.search(r"Killed process \d+ \((\S+)\)", s)
                                       for _, s in r.vm.lines("console", t_fault)) if m]
        rec["oom_killed"] = killed
        took = [k for k in killed if k in DIED]
        rec["took_down"] = took
        if "zv_watchd" in killed:
            t_reset = r.vm.wait_event("RESET", t_fault, RESET_BOUND + 5)
            rec["t_reset"] = rnd(t_reset)
            if t_reset is None:
                p.append("the daemon was killed and no reset came")
                return
            rec["fault_to_reset_s"] = rnd(t_reset - t_fault)
            self.back(r, t_reset, rec, 32)
            return
        for k in took:
            t, = in_order(r, [DIED[k]], t_fault, RESTART_MAX + 10)
            if t is None:
                p.append(f"the OOM killer took {k} and the daemon did not restart it")
        s, d = faults.serving(r, t_oom, 150)
        if s is None or d is None:
            p.append("not serving after the OOM killer")
        else:
            rec["t_serving"] = rnd(max(s, d))
        bad = resets_between(r, t_fault, r.now())
        if bad:
            p.append(f"{bad[0][1]} though the daemon lived")


class HealthyLoad(Item):
    """Busy loops and disk writes under the limit for a while: the router
    serves throughout, the device fed, no reset."""
    group = "healthy load"
    typical_s = 90.0

    def __init__(self, name="healthy load", seconds=75):
        self.name = name
        self.seconds = seconds

    def inject(self, r):
        sh(r, "rm -f /tmp/load.pids; for i in 1 2 3 4 5 6; do (while :; do :; done) & echo $! >> /tmp/load.pids; "
              "done; (while :; do dd if=/dev/zero of=/tmp/io bs=64k count=256 2>/dev/null; rm -f /tmp/io; done) & "
              "echo $! >> /tmp/load.pids")
        return r.now()

    def judge(self, r, t_fault, rec):
        p = rec["problems"]
        bad = 0
        n = 0
        while r.now() - t_fault < self.seconds and r.alive():
            t = r.now()
            ok = r.ssh("echo", "login-ok", timeout=20)[1] == "login-ok" and \
                dns_query(r.dns_port, LOCAL_NAME, timeout=5) == [LOCAL_ADDR]
            n += 1
            bad += not ok
            time.sleep(max(0.0, 5 - (r.now() - t)))
        out = sh(r, "cat /proc/loadavg; kill $(cat /tmp/load.pids); rm -f /tmp/load.pids /tmp/io", 30)
        t_end = r.now()
        rec["loadavg"] = out[1].splitlines()[0] if out and out[1] else None
        feeds = [t for t in r.vm.feeds() if t_fault <= t <= t_end]
        gaps = [b - a for a, b in zip(feeds, feeds[1:])]
        rec["max_feed_gap_s"] = rnd(max(gaps)) if gaps else None
        rec["probes"], rec["probes_failed"] = n, bad
        if bad or not n:
            p.append(f"{bad} of {n} probes failed")
        if not gaps or max(gaps) > faults.FEED_GAP_BOUND:
            p.append(f"feeds paused {rec['max_feed_gap_s']} s")
        ev = resets_between(r, t_fault, t_end)
        if ev:
            p.append(f"{ev[0][1]} under a healthy load")


class OrderlyReboot(CampaignFault):
    """The daemon stopped by its init script, then reboot: the magic close,
    the kernel's reset (no WATCHDOG), bootstatus 0, armed again."""
    group = "reboot"
    reset = "kernel"
    typical_s = 15.0

    def judge(self, r, t_fault, rec):
        p = rec["problems"]
        stop, = in_order(r, ["Stopping watchdog timer"], t_fault, 20)
        t_reset = r.vm.wait_event("RESET", t_fault, 60)
        rec["t_stop_line"], rec["t_reset"] = rnd(stop), rnd(t_reset)
        if stop is None:
            p.append("no \"Stopping watchdog timer\"")
        if t_reset is None:
            p.append("no reset within 60 s")
            return
        rec["fault_to_reset_s"] = rnd(t_reset - t_fault)
        if stop is not None and stop > t_reset:
            p.append("\"Stopping watchdog timer\" after the reset")
        if [t for t, e in resets_between(r, t_fault, t_reset) if e == "WATCHDOG"]:
            p.append("WATCHDOG: the device reset the board")
        self.back(r, t_reset, rec, 0)


class Kill(Item):
    """A watched service killed: three cycles later the daemon's line, its
    restart child returned, and the service answers a client again."""
    group = "service"
    typical_s = 90.0

    def __init__(self, service, during_reload=False):
        self.service = service
        self.takes_down = (service,)
        self.needs = frozenset([service, "settings"] if during_reload else [service])
        self.during_reload = during_reload
        self.name = f"{service} killed" + (" during a reload" if during_reload else "")
        if during_reload:
            self.group = "service, reload"

    def ready(self, r):
        why = armed(r)
        if why:
            return why
        if self.service not in watched(r):
            return [f"{self.service} is not watched"]
        out = sh(r, f"pidof {self.service}")
        return [] if out and out[0] == 0 else [f"{self.service} is not running"]

    def inject(self, r):
        # With a reload: the settings committed (the file written whole and
        # renamed) in the same breath, so that the cycle that first misses
        # the service is the one that reloads.
        commit = "cp /etc/config/zarvik /etc/config/.zarvik.new && mv /etc/config/.zarvik.new /etc/config/zarvik; " \
            if self.during_reload else ""
        t = r.now()
        sh(r, commit + f"killall -9 {self.service}")
        return t

    def alive_to_client(self, r):
        if self.service == "dropbear":
            return r.ssh("echo", "login-ok", timeout=10)[1] == "login-ok"
        if self.service == "dnsmasq":
            return dns_query(r.dns_port, LOCAL_NAME, timeout=2) == [LOCAL_ADDR]
        out = sh(r, f"pidof {self.service}")
        return bool(out and out[0] == 0)

    def judge(self, r, t_fault, rec):
        p = rec["problems"]
        want = ([("reload", "zarvik config changed, reloading")] if self.during_reload else []) + \
            [("died", DIED[self.service]), ("child", CHILD)]
        times = in_order(r, [w for _, w in want], t_fault, RESTART_MAX + 10)
        for (key, text), t in zip(want, times):
            rec[f"t_{key}_line"] = rnd(t)
            if t is None:
                p.append(f"no \"{text}\" in order within {RESTART_MAX + 10} s")
        if self.during_reload and times[0] is not None:
            rec["fault_to_reload_s"] = rnd(times[0] - t_fault)
            if times[0] - t_fault > RELOAD_BOUND:
                p.append(f"reload {times[0] - t_fault:.0f} s after the commit, bound {RELOAD_BOUND} s")
        died = rec.get("t_died_line")
        ev = resets_between(r, t_fault, r.now())
        if ev:
            p.append(f"{ev[0][1]} while {self.service} was down")
            return
        if died is None:
            return
        rec["fault_to_restart_s"] = rnd(died - t_fault)
        if not RESTART_MIN <= died - t_fault <= RESTART_MAX:
            p.append(f"restarted {died - t_fault:.0f} s after the kill, wanted {RESTART_MIN}-{RESTART_MAX} s")
        while r.now() - died < BACK_BOUND + 10 and r.alive():
            if self.alive_to_client(r):
                rec["t_serving"] = rnd(r.now())
                rec["restart_to_serving_s"] = rnd(r.now() - died)
                break
            time.sleep(0.5)
        else:
            p.append(f"{self.service} not back within {BACK_BOUND + 10:.0f} s of the restart")
            return
        if rec["restart_to_serving_s"] > BACK_BOUND:
            p.append(f"{self.service} back {rec['restart_to_serving_s']:.0f} s after the restart, bound {BACK_BOUND:.0f} s")


class Commit(Item):
    """The settings written again unchanged, as a commit writes them: the
    daemon reloads them in its next cycle, and nothing else happens."""
    name = "settings committed, unchanged"
    group = "settings"
    typical_s = 35.0
    needs = frozenset(["settings"])

    def inject(self, r):
        t = r.now()
        sh(r, "cp /etc/config/zarvik /etc/config/.zarvik.new && mv /etc/config/.zarvik.new /etc/config/zarvik")
        return t

    def judge(self, r, t_fault, rec):
        t, = in_order(r, ["zarvik config changed, reloading"], t_fault, RELOAD_BOUND)
        rec["t_reload_line"] = rnd(t)
        if t is None:
            rec["problems"].append(f"no reload within {RELOAD_BOUND} s")
        else:
            rec["fault_to_reload_s"] = rnd(t - t_fault)


def campaign_items():
    out = []
    for name, f in faults.FAULTS.items():
        if name.startswith("softdog"):
            continue          # needs a router of its own, without the i6300ESB
        if f.expect == "hardware":
            out.append(Hang(f))
        elif name == "critical load":
            out.append(CriticalLoad(f))
        elif name == "fork bomb":
            out.append(ForkBomb(f))
        elif name == "memory exhausted":
            out.append(Memory(f))       # the hog as the campaign runs it, the OOM killer's choice
        elif name == "healthy load":
            out.append(HealthyLoad())
        elif name == "orderly reboot":
            out.append(OrderlyReboot(f))
        else:
            raise ValueError(f"no item for the campaign's fault {name}")
    return out


def items():
    """The whole pool: the campaign's faults, the tour's services, the
    commit, and the router's job (jobs.py; where a name is taken already,
    the item here stands: its service is proven back to a client)."""
    pool = campaign_items() + [Kill(s) for s in ("crond", "dropbear", "dnsmasq")] + \
        [Commit(), Kill("dnsmasq", during_reload=True), Kill("crond", during_reload=True)]
    try:
        import jobs
    except ImportError:
        return pool
    # A reset brings the router back within one watchdog period here, as
    # for the campaign's faults (SERVE_BOUND above), not a quiet host's 15 s.
    jobs.SERVE_BOUND = SERVE_BOUND
    names = {i.name for i in pool}
    for it in jobs.all_items():
        if it.name in names:
            continue
        if not hasattr(it, "typical_s"):
            it.typical_s = getattr(it, "cost", 120.0)
        if it.group == "daemon":
            it.stops_feeding = True       # the daemon stopped: its feeds stop with it
        pool.append(it)
    return pool
