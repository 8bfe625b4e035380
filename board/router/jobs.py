"""The router's whole job as items: each thing the daemon does on the
emulated router (board/router/build-image.sh), as one fault to inject and
an outcome to judge. The runner (job.py) runs each once; the soak draws them
at random.

An item:

    class Item:
        name: str            unique ("chilli killed", "vpn route lost for good")
        group: str           its class in summaries: "service", "zombies", "vpn",
                             "settings", "memory", "daemon"
        takes_down: tuple    services it leaves absent (or may: memory), so
                             their "... died, restarting" lines are expected
        reset: str | None    None, "kernel" (an orderly reboot), "hardware",
                             "request", "any" (memory: the device resets the
                             board when the killer takes the daemon)
        needs: frozenset     what it uses on the router ("route", "settings",
                             service names; "board": everything), so that
                             items that share nothing can overlap
        cost: float          about how long it takes, seconds (planning only)
        def ready(self, r) -> list[str]
            preconditions on this router now; [] = it can run
        def inject(self, r) -> float
            does the fault; returns the host time of the fault (r.now());
            returns at once (or within a few seconds)
        def judge(self, r, t_fault, rec) -> None
            waits for the outcome (bounded), fills rec: times
            ("fault_to_restart_s", "fault_to_pulse_s", ...), "outcome",
            and "problems": [...] (empty: the item held)

`r` is tour.Router. judge() may run in a thread beside another item's judge:
it reads the log and the QMP events without consuming them, and uses the
console only through r.sh (which serialises callers). A reset that the item
does not expect is reported (the judge returns; it does not hang), and every
wait is bounded. The daemon's lines are checked in order: each one after the
one before it in the log's own order.

Timings: the daemon checks every 30 s (CHECK_CYCLE); a service missing three
cycles in a row is restarted (DEATH_LIMIT after the kill, with slack for the
cycle itself); the tunnel's route missing 12 cycles brings the pulse, 30 the
reboot.

Settings are changed as the firmware changes them (the router has no uci
binary): the package file /etc/config/zarvik written whole to a temporary
file and renamed over it, as a commit does (its modification time moved past
the previous one, so that the daemon sees the change), and run-time values
appended to /var/state/zarvik in the form the library writes
(zarvik.network.chilli='0'). Whether the daemon stopped or started watching
a service is proven against a witness: the unwatched service is killed first,
then a watched one whose action row comes later in the daemon's table; the
witness's restart marks three check cycles, by which the unwatched service
would have been restarted (in that same cycle at the latest, and logged
before it) had it been watched.
"""

import re
import time

from tour import dns_query, LOCAL_NAME, LOCAL_ADDR

CHECK_CYCLE = 30
DEATH_LIMIT = 3 * CHECK_CYCLE + 15         # kill -> "died" line
PULSE_LIMIT = 12 * CHECK_CYCLE + 25        # route lost -> the pulse line
REBOOT_LIMIT = 30 * CHECK_CYCLE + 40       # route lost -> the reboot line
SERVE_BOUND = 15.0                         # reset -> ssh, DNS, the route
BACK_LIMIT = 20.0                          # "died" line -> the service running again
RELOAD_LIMIT = CHECK_CYCLE + 10            # commit -> "zarvik config changed, reloading"

RELOAD = "zarvik config changed, reloading"
PULSE = "We have no VPN route, get new server via pulse"
REBOOT = "We still have no VPN route, rebooting..."
STOPPING = "Stopping watchdog timer"
ARMED = "Opened /dev/watchdog"

# service: (the daemon's line, the traces its action leaves, in order; a
# tuple inside is a set of lines in any order: children side by side)
SERVICES = {
    "crond": ("The cron process died, restarting", []),
    "dropbear": ("The ssh process died, restarting", []),
    "openvpn": ("The openvpn process died, calling zarvik_init, restarting vpn",
                [("init.d: zarvik start", "init.d: openvpn restart")]),
    "chilli": ("The chilli process died, restarting", ["init.d: chilli restart"]),
    "tm_tcp": ("The tm_tcp process died, restarting", ["tc: restart", "init.d: tm_tcp restart"]),
    "ntpclient": ("The ntpclient process died, restarting", ["hotplug: 20-ntpclient", "init.d: ntpclient restart"]),
    "dnsmasq": ("The dnsmasq process died, restarting", []),
}
DIED = {v[0]: k for k, v in SERVICES.items()}

# The settings of the image (rootfs/etc/config/zarvik), which every item
# leaves in force when it ends.
DEFAULTS = {("network", "mode"): "router", ("network", "vpn_routing"): "1",
            ("network", "vpn_service"): "openvpn", ("network", "chilli"): "1",
            ("tc", "enable"): "1"}


def conflict(a, b):
    """Two items may not run side by side: one uses the whole board, or
    both use (or take down) the same thing."""
    ua, ub = frozenset(a.needs) | frozenset(a.takes_down), frozenset(b.needs) | frozenset(b.takes_down)
    return "board" in ua or "board" in ub or bool(ua & ub)


def rnd(v, n=2):
    return None if v is None else round(v, n)


# --- the router ---
def sh(r, command, timeout=30):
    """(status, output) of a console command; (None, reason) when the
    console does not answer (the router resetting)."""
    try:
        return r.sh(command, timeout)
    except RuntimeError as e:
        return None, str(e)


def resets(r, after, before=None):
    return [t for t, e, _ in r.events if e == "RESET" and t >= after and (before is None or t <= before)]


def pids(r, name):
    rc, out = sh(r, f"pidof {name}")
    return out.split() if rc == 0 else []


def route_up(r):
    rc, _ = sh(r, "grep -q tun.zv /proc/net/route")
    return rc == 0


def zombies(r, name):
    rc, out = sh(r, "n=0; for f in /proc/[0-9]*/stat; do read -r l < $f 2>/dev/null || continue; "
                    f"case \"$l\" in *'({name}) Z'*) n=$((n+1));; esac; done; echo $n")
    return int(out) if rc == 0 and out.isdigit() else None


# The daemon's check cycles are at most six 5-second pauses and a cycle
# apart: a route up this long has been seen by at least one of them.
ROUTE_SETTLE = CHECK_CYCLE + 10
TUNNEL_UP = ("openvpn: tunnel tun.zv up", "zv_pulse: get_new: new server, tunnel up")


def route_settled(r):
    """Problems, if the daemon may not have seen the tunnel's route since it
    last came up: its two counters then still hold the loss before, and
    the pulse and the reboot come that much sooner."""
    if not route_up(r):
        return ["no tun.zv route"]
    ups = [t for t, s in r.vm.lines("syslog") if any(u in s for u in TUNNEL_UP)]
    t_up = max(ups + [r.vm.boots()[-1]])
    if r.now() - t_up < ROUTE_SETTLE:
        return [f"the route came up {r.now() - t_up:.0f} s ago, not yet seen by a check cycle for sure"]
    return []


def ssh_ok(r):
    return r.ssh("echo", "login-ok", timeout=15)[1] == "login-ok"


def dns_ok(r):
    return dns_query(r.dns_port, LOCAL_NAME, timeout=2) == [LOCAL_ADDR]


def config_text(overrides=None):
    v = dict(DEFAULTS)
    v.update(overrides or {})
    out = []
    for section in ("network", "tc"):
        out.append(f"config {section} '{section}'")
        out += [f"\toption {o} '{val}'" for (s, o), val in v.items() if s == section]
        out.append("")
    return "\n".join(out)


def commit(r, overrides=None):
    """Writes the package file whole and renames it into place, its
    modification time past the one before (a commit in the same second
    would otherwise look unchanged); the host time of the rename."""
    # One line on the console (a tab there would ask the shell to complete).
    text = config_text(overrides).replace("\\", "\\\\").replace("\t", "\\t").replace("\n", "\\n")
    text = text.replace("'", "'\\''")
    rc, out = sh(r, f"printf '{text}' > /etc/config/.zarvik.new && "
                    "old=$(stat -c %Y /etc/config/zarvik) && now=$(date +%s) && "
                    "{ [ $now -gt $old ] || now=$((old + 1)); } && touch -d @$now /etc/config/.zarvik.new && "
                    "mv /etc/config/.zarvik.new /etc/config/zarvik")
    if rc != 0:
        raise RuntimeError(f"commit of /etc/config/zarvik failed: {out}")
    return r.now()


def set_state(r, option, value):
    """A run-time value as the library records it in /var/state."""
    rc, out = sh(r, f"echo \"zarvik.network.{option}='{value}'\" >> /var/state/zarvik")
    if rc != 0:
        raise RuntimeError(f"/var/state/zarvik: {out}")


class Log:
    """Reads the router's syslog (the second serial port, timed on arrival)
    in its own order, from a host time on; waits are bounded and end early
    at a reset the caller does not expect."""

    def __init__(self, r, after, rec, resets_ok=False):
        self.r, self.rec, self.resets_ok = r, rec, resets_ok
        self.after = after
        self.pos = 0       # index into the lines since `after`: the next one to look at

    def lines(self):
        return self.r.vm.lines("syslog", self.after)

    def find(self, text):
        """(index, t) of the first line holding text from self.pos on."""
        lines = self.lines()
        for i in range(self.pos, len(lines)):
            if text in lines[i][1]:
                return i, lines[i][0]
        return None, None

    def reset_seen(self):
        got = resets(self.r, self.after)
        if got and not self.resets_ok:
            if any("unexpected RESET" in p for p in self.rec["problems"]):
                return True
            self.rec["problems"].append(f"an unexpected RESET {got[0] - self.after:.1f} s after the fault")
            return True
        return False

    def expect(self, text, limit_at, what=None):
        """Waits until host time limit_at for a line holding text after the
        last one found; its host time, or None (a problem recorded)."""
        while True:
            i, t = self.find(text)
            if i is not None:
                self.pos = i + 1
                return t
            if self.reset_seen():
                return None
            if self.r.now() > limit_at or not self.r.alive():
                self.rec["problems"].append(f"no \"{what or text}\" within {limit_at - self.after:.0f} s")
                return None
            time.sleep(0.5)

    def expect_all(self, texts, limit_at):
        """Every text of a set, in any order, after the last line found."""
        start, last, times = self.pos, self.pos, []
        for text in texts:
            self.pos = start
            t = self.expect(text, limit_at)
            if t is None:
                return None
            times.append(t)
            last = max(last, self.pos)
        self.pos = last
        return max(times)

    def expect_trace(self, steps, limit_at):
        t = None
        for step in steps:
            t = self.expect_all(step, limit_at) if isinstance(step, tuple) else self.expect(step, limit_at)
            if t is None:
                return None
        return t

    def absent_before(self, text, index):
        """True if no line holding text came before line `index`."""
        for t, s in self.lines()[:index]:
            if text in s:
                return False
        return True


def wait_for(r, check, limit_at, every=0.5):
    """Polls check() until it holds or host time limit_at; its host time."""
    while r.alive():
        if check():
            return r.now()
        if r.now() > limit_at:
            return None
        time.sleep(every)
    return None


def serving_after(r, t_from, limit, rec, need_route=True):
    """After a reset: the first ssh login, DNS answer and the tunnel's route;
    their times after t_from in rec; the time all were there, or None."""
    got = {}
    end = t_from + limit
    if not r.wait_console(max(5.0, end - r.now())):
        rec["problems"].append("the console did not answer after the reset")
        return None
    while r.now() < end + 60 and len(got) < (3 if need_route else 2):
        if "ssh" not in got and ssh_ok(r):
            got["ssh"] = r.now()
        if "dns" not in got and dns_ok(r):
            got["dns"] = r.now()
        if need_route and "route" not in got and route_up(r):
            got["route"] = r.now()
        time.sleep(0.25)
    for k, v in got.items():
        rec[f"reset_to_{k}_s"] = rnd(v - t_from)
    missing = [k for k in ("ssh", "dns", "route")[:3 if need_route else 2] if k not in got]
    if missing:
        rec["problems"].append(f"not serving after the reset: no {', '.join(missing)}")
        return None
    t = max(got.values())
    if t - t_from > SERVE_BOUND:
        rec["problems"].append(f"serving {t - t_from:.1f} s after the reset, bound {SERVE_BOUND:.0f} s")
    return t


class Item:
    name = ""
    group = ""
    takes_down = ()
    reset = None
    needs = frozenset()
    cost = 120.0

    def ready(self, r):
        problems = []
        if not pids(r, "zv_watchd"):
            problems.append("the daemon is not running")
        for s in SERVICES:
            if s in self.needs and not pids(r, s):
                problems.append(f"{s} is not running")
        if "route" in self.needs:
            problems += route_settled(r)
        return problems

    def inject(self, r):
        raise NotImplementedError

    def judge(self, r, t_fault, rec):
        raise NotImplementedError

    def __repr__(self):
        return f"<{self.name}>"

    # shared by the items that kill services
    def restarted(self, r, log, service, t_kill, rec, prefix=""):
        """The daemon's line for service within three cycles of t_kill, its
        action's traces after it, and the service running again."""
        line, trace = SERVICES[service]
        t = log.expect(line, t_kill + DEATH_LIMIT)
        if t is None:
            return None
        rec[f"{prefix}fault_to_restart_s"] = rnd(t - t_kill)
        if trace and log.expect_trace(trace, t + BACK_LIMIT) is None:
            return None
        back = wait_for(r, lambda: bool(pids(r, service)), t + BACK_LIMIT)
        if back is None:
            rec["problems"].append(f"{service} not running {BACK_LIMIT:.0f} s after the restart")
            return None
        rec[f"{prefix}fault_to_back_s"] = rnd(back - t_kill)
        return t


class ServiceKilled(Item):
    group = "service"
    cost = 110.0

    def __init__(self, service):
        self.service = service
        self.name = f"{service} killed"
        self.takes_down = (service,)
        self.needs = frozenset([service] + (["route"] if service == "openvpn" else []))

    def inject(self, r):
        t = r.now()
        sh(r, f"killall -9 {self.service}")
        return t

    def judge(self, r, t_fault, rec):
        log = Log(r, t_fault, rec)
        if self.restarted(r, log, self.service, t_fault, rec) is None:
            return
        rec["outcome"] = "restarted"
        # What a client sees, where it can see it.
        probe = {"dropbear": ssh_ok, "dnsmasq": dns_ok, "openvpn": route_up}.get(self.service)
        if probe:
            t = wait_for(r, lambda: probe(r), r.now() + 30)
            if t is None:
                rec["problems"].append(f"{self.service} running but not serving")
            else:
                rec["fault_to_serving_s"] = rnd(t - t_fault)


class Zombies(Item):
    name = "chilli zombies"
    group = "zombies"
    takes_down = ("chilli",)
    needs = frozenset(["chilli"])
    cost = 110.0

    def inject(self, r):
        t = r.now()
        sh(r, "killall -USR1 chilli")
        return t

    def judge(self, r, t_fault, rec):
        old = pids(r, "chilli")
        n = None
        end = r.now() + 10
        while r.now() < end:
            n = zombies(r, "chilli")
            if n is not None and n > 10:
                break
            time.sleep(0.5)
        rec["zombies"] = n
        if n is None or n <= 10:
            rec["problems"].append(f"{n} zombies of chilli, wanted more than 10")
            return
        log = Log(r, t_fault, rec)
        if self.restarted(r, log, "chilli", t_fault, rec) is None:
            return
        new = pids(r, "chilli")
        # The old parent ends a moment after its restart began; init then
        # reaps what it left.
        gone = wait_for(r, lambda: zombies(r, "chilli") == 0, r.now() + 15)
        left = zombies(r, "chilli")
        rec["zombies_after"] = left
        if gone is not None:
            rec["fault_to_no_zombies_s"] = rnd(gone - t_fault)
        if set(new) & set(old):
            rec["problems"].append(f"chilli still the same process ({' '.join(new)})")
        if left:
            rec["problems"].append(f"{left} zombies of chilli left after the restart")
        rec["outcome"] = "restarted"


def pulse_ready(r, problems):
    rc, _ = sh(r, "test -e /tmp/zv_pulse.no_server")
    if rc == 0:
        problems.append("/tmp/zv_pulse.no_server is there")
    return problems


class RouteLost(Item):
    """The tunnel's link taken down: no route over tun.zv. The pulse comes
    at the twelfth cycle; the pulse stand-in brings the link back, or (for
    good) finds no server, and the daemon reboots the router at the
    thirtieth."""
    group = "vpn"
    needs = frozenset(["route", "vpn"])

    def __init__(self, for_good):
        self.for_good = for_good
        self.name = "vpn route lost for good" if for_good else "vpn route lost"
        self.reset = "kernel" if for_good else None
        self.cost = 30 * CHECK_CYCLE + 60 if for_good else 12 * CHECK_CYCLE + 30

    def ready(self, r):
        return pulse_ready(r, super().ready(r))

    def inject(self, r):
        t = r.now()
        sh(r, ("touch /tmp/zv_pulse.no_server; " if self.for_good else "") + "ifconfig tun.zv down")
        return t

    def judge(self, r, t_fault, rec):
        if route_up(r):
            rec["problems"].append("the route is still there after the link went down")
            return
        log = Log(r, t_fault, rec, resets_ok=self.for_good)
        t = log.expect(PULSE, t_fault + PULSE_LIMIT)
        if t is None:
            return
        rec["fault_to_pulse_s"] = rnd(t - t_fault)
        if not self.for_good:
            t2 = log.expect("zv_pulse: get_new: new server, tunnel up", t + 20)
            back = wait_for(r, lambda: route_up(r), t + 20) if t2 else None
            if back is None:
                if t2:
                    rec["problems"].append("no route after the pulse")
                return
            rec["fault_to_route_s"] = rnd(back - t_fault)
            rec["outcome"] = "route back after the pulse"
            return
        if log.expect("zv_pulse: get_new: no server found", t + 20) is None:
            return
        t = log.expect(PULSE, t_fault + 2 * PULSE_LIMIT, "the second pulse")
        if t is None:
            return
        rec["fault_to_pulse2_s"] = rnd(t - t_fault)
        t = log.expect(REBOOT, t_fault + REBOOT_LIMIT)
        if t is None:
            return
        rec["fault_to_reboot_s"] = rnd(t - t_fault)
        if log.expect(STOPPING, t + 20, "Stopping watchdog timer (the daemon's stop on the way down)") is None:
            return
        t_reset = r.vm.wait_event("RESET", t, 60)
        if t_reset is None:
            rec["problems"].append("no RESET within 60 s of the reboot line")
            return
        rec["fault_to_reset_s"] = rnd(t_reset - t_fault)
        rec["reboot_to_reset_s"] = rnd(t_reset - t)
        wd = [x for x, e, _ in r.events if e == "WATCHDOG" and t_fault <= x <= t_reset]
        if wd:
            rec["problems"].append("the device fired (WATCHDOG) before the reset: not an orderly reboot")
        if r.vm.wait_line("console", "watchdog did not stop", t_fault, 0) is not None:
            rec["problems"].append("the kernel said \"watchdog did not stop!\"")
        t_serving = serving_after(r, t_reset, SERVE_BOUND, rec)
        if t_serving is not None:
            rec["reset_to_serving_s"] = rnd(t_serving - t_reset)
        armed = r.vm.wait_line("syslog", ARMED, t_reset, 60)
        if armed is None:
            rec["problems"].append("the daemon did not arm the device again")
        else:
            rec["reset_to_armed_s"] = rnd(armed - t_reset)
        rc, bs = sh(r, "cat /sys/class/watchdog/watchdog0/bootstatus")
        rec["bootstatus"] = bs
        if bs != "0":
            rec["problems"].append(f"bootstatus {bs}, wanted 0")
        rec["outcome"] = "rebooted by the daemon"


class ChilliSetting(Item):
    """chilli off through /var/state: chilli (killed) is not restarted;
    on again: it is."""
    name = "settings: chilli off and on"
    group = "settings"
    takes_down = ("chilli", "ntpclient")
    needs = frozenset(["settings", "chilli", "ntpclient", "dnsmasq", "tm_tcp"])
    cost = 4 * CHECK_CYCLE + DEATH_LIMIT

    def inject(self, r):
        t = r.now()
        set_state(r, "chilli", "0")
        commit(r)
        return t

    def judge(self, r, t_fault, rec):
        unwatched(self, r, t_fault, rec, "chilli", "ntpclient",
                  lambda: (set_state(r, "chilli", "1"), commit(r))[1])


class ModeSetting(Item):
    """The mode from router to ap: openvpn (killed) is not restarted; back
    to router: it is, with both its children."""
    name = "settings: mode ap and back"
    group = "settings"
    takes_down = ("openvpn", "chilli")
    needs = frozenset(["settings", "openvpn", "chilli", "route", "vpn"])
    cost = 4 * CHECK_CYCLE + DEATH_LIMIT

    def inject(self, r):
        t = r.now()
        commit(r, {("network", "mode"): "ap"})
        return t

    def judge(self, r, t_fault, rec):
        unwatched(self, r, t_fault, rec, "openvpn", "chilli", lambda: commit(r))
        if not rec["problems"]:
            t = wait_for(r, lambda: route_up(r), r.now() + 20)
            if t is None:
                rec["problems"].append("no tun.zv route after openvpn's restart")


class VpnServiceSetting(Item):
    """vpn_service naming the firmware's own VPN: tm_tcp (killed) is not
    restarted; back to openvpn: it is."""
    name = "settings: vpn_service zvvpn and back"
    group = "settings"
    takes_down = ("tm_tcp", "dnsmasq")
    needs = frozenset(["settings", "tm_tcp", "dnsmasq", "openvpn"])
    cost = 4 * CHECK_CYCLE + DEATH_LIMIT

    def inject(self, r):
        t = r.now()
        commit(r, {("network", "vpn_service"): "zvvpn"})
        return t

    def judge(self, r, t_fault, rec):
        unwatched(self, r, t_fault, rec, "tm_tcp", "dnsmasq", lambda: commit(r))


def unwatched(item, r, t_fault, rec, service, witness, restore):
    """The reload, then service and witness killed in that order: the
    witness restarted and no line for service before it; then restore()
    (a commit): the reload, and service restarted within three cycles."""
    log = Log(r, t_fault, rec)
    t = log.expect(RELOAD, t_fault + RELOAD_LIMIT)
    if t is None:
        return
    rec["commit_to_reload_s"] = rnd(t - t_fault)
    t_kill = r.now()
    sh(r, f"killall -9 {service}; killall -9 {witness}")
    line = SERVICES[service][0]
    if item.restarted(r, log, witness, t_kill, rec, prefix="witness_") is None:
        return
    i_witness = log.pos
    if not log.absent_before(line, i_witness):
        rec["problems"].append(f"{service} restarted although no longer watched")
        return
    rec["unwatched_s"] = rnd(r.now() - t_kill)
    t_on = restore()
    t = log.expect(RELOAD, t_on + RELOAD_LIMIT, "the reload after the setting came back")
    if t is None:
        return
    if item.restarted(r, log, service, t_on, rec, prefix="rewatched_") is None:
        return
    rec["outcome"] = f"{service} not restarted while unwatched; restarted when watched again"


class VpnRoutingSetting(Item):
    """vpn_routing off, the route lost: its counters stand still (the
    witness ntpclient marks three cycles); vpn_routing on: the pulse comes
    twelve cycles after that reload, not twelve after the loss."""
    name = "settings: vpn_routing off and on"
    group = "settings"
    takes_down = ("ntpclient",)
    needs = frozenset(["settings", "route", "openvpn", "ntpclient", "vpn"])
    cost = 16 * CHECK_CYCLE + 60

    def ready(self, r):
        return pulse_ready(r, super().ready(r))

    def inject(self, r):
        t = r.now()
        commit(r, {("network", "vpn_routing"): "0"})
        return t

    def judge(self, r, t_fault, rec):
        log = Log(r, t_fault, rec)
        t = log.expect(RELOAD, t_fault + RELOAD_LIMIT)
        if t is None:
            return
        t_lost = r.now()
        sh(r, "ifconfig tun.zv down; killall -9 ntpclient")
        if self.restarted(r, log, "ntpclient", t_lost, rec, prefix="witness_") is None:
            return
        t_on = commit(r)
        t_reload = log.expect(RELOAD, t_on + RELOAD_LIMIT, "the reload with vpn_routing on")
        if t_reload is None:
            return
        if not log.absent_before(PULSE, log.pos):
            rec["problems"].append("a pulse while vpn_routing was off")
            return
        t = log.expect(PULSE, t_reload + PULSE_LIMIT)
        if t is None:
            return
        rec["lost_to_pulse_s"] = rnd(t - t_lost)
        rec["reload_to_pulse_s"] = rnd(t - t_reload)
        # Counted from the reload (11 more cycles), not from the loss: the
        # loss came at least three cycles before the reload.
        if t - t_reload < 10 * CHECK_CYCLE:
            rec["problems"].append(f"the pulse {t - t_reload:.0f} s after vpn_routing came on: "
                                   "the route's misses counted while it was off")
        back = wait_for(r, lambda: route_up(r), t + 20)
        if back is None:
            rec["problems"].append("no route after the pulse")
            return
        rec["outcome"] = "route not watched while off; pulse 11 cycles after on"


class Memory(Item):
    """The OOM killer: the hog exempt (oom_score_adj -1000), as are the
    console's shell and the log's path to the host (the instruments); the
    hog ends at the first kill. A service taken: the daemon restarts it.
    The daemon taken: the device resets the board."""
    name = "memory exhausted"
    group = "memory"
    takes_down = tuple(SERVICES)
    reset = "any"
    needs = frozenset(["board"])
    cost = 150.0

    def inject(self, r):
        sh(r, "for p in $$ $(pidof syslogd klogd nc reaper); do echo -1000 > /proc/$p/oom_score_adj; done")
        t = r.now()
        # Its line comes out on the console: nothing need run on the router
        # to see it (a command started then would take memory too).
        sh(r, "/usr/libexec/oomhog > /dev/console 2>&1 & :")
        return t

    def judge(self, r, t_fault, rec):
        try:
            self.outcome(r, t_fault, rec)
        finally:
            sh(r, "echo 0 > /proc/$$/oom_score_adj")

    def outcome(self, r, t_fault, rec):
        t_kill = r.vm.wait_line("console", "Killed process", t_fault, 120)
        if t_kill is None:
            rec["problems"].append("the OOM killer did not act within 120 s")
            return
        rec["fault_to_kill_s"] = rnd(t_kill - t_fault)
        # Every kill of this fault: those before the hog has ended.
        done = r.vm.wait_line("console", "oomhog: a kill after", t_fault, 30)
        victims = []
        for _, s in r.vm.lines("console", t_fault):
            m = re.search(r"Killed process \d+ \((\S+)\)", s)
            if m:
                victims.append(m.group(1))
        rec["oom_victims"] = victims
        rec["hog_ended"] = done is not None
        if "oomhog" in victims:
            rec["problems"].append("the killer took the hog")
        if "zv_watchd" in victims:
            t_reset = r.vm.wait_event("RESET", t_kill, 45)
            wd = [x for x, e, _ in r.events if e == "WATCHDOG" and t_kill <= x]
            if t_reset is None or not wd:
                rec["problems"].append("the daemon killed, but no reset by the device within 45 s")
                return
            rec["kill_to_reset_s"] = rnd(t_reset - t_kill)
            t = serving_after(r, t_reset, SERVE_BOUND, rec)
            if t is not None:
                rec["reset_to_serving_s"] = rnd(t - t_reset)
            rec["outcome"] = f"took {', '.join(victims)}: the device reset the board"
            return
        if done is None:
            rec["problems"].append("the hog did not end after the kill")
        taken = [v for v in dict.fromkeys(victims) if v in SERVICES]
        if not taken:
            rec["problems"].append(f"the killer took {', '.join(victims)}, none of the watched processes")
            return
        for v in taken:
            # Each on its own reading of the log: in one cycle the lines
            # come in the order of the daemon's table, not of the kills.
            if self.restarted(r, Log(r, t_fault, rec), v, t_kill, rec, prefix=f"{v}_") is None:
                return
        rec["fault_to_restart_s"] = rec.get(f"{taken[0]}_fault_to_restart_s")
        rec["outcome"] = f"took {', '.join(victims)}: restarted by the daemon"


class DaemonStopStart(Item):
    """The daemon's init script: stop (the magic close, the device
    inactive, no complaint from the driver), then start (armed again, its
    first reload)."""
    name = "daemon stopped and started"
    group = "daemon"
    needs = frozenset(["board"])
    cost = 60.0

    def inject(self, r):
        t = r.now()
        rc, out = sh(r, "/etc/init.d/zv_watchd stop; echo status=$?; cat /sys/class/watchdog/watchdog0/state", 40)
        self.stop_out = out
        return t

    def judge(self, r, t_fault, rec):
        log = Log(r, t_fault, rec)
        words = getattr(self, "stop_out", "").split()
        if "status=0" not in words or "inactive" not in words:
            rec["problems"].append(f"stop: {' '.join(words)} (wanted status=0, the device inactive)")
        if log.expect(STOPPING, t_fault + 15) is None:
            return
        if pids(r, "zv_watchd"):
            rec["problems"].append("the daemon still runs after its stop")
        rc, out = sh(r, "dmesg | grep -c 'Unexpected close' || true")
        if not out.strip().endswith("0"):
            rec["problems"].append("the driver saw an unexpected close")
        t_start = r.now()
        sh(r, "/etc/init.d/zv_watchd start")
        t = log.expect(ARMED, t_start + 15)
        if t is None:
            return
        rec["start_to_armed_s"] = rnd(t - t_start)
        rc, state = sh(r, "cat /sys/class/watchdog/watchdog0/state")
        if state != "active":
            rec["problems"].append(f"the device is {state} after the start")
        t = log.expect(RELOAD, t_start + RELOAD_LIMIT, "the first reload after the start")
        if t is not None:
            rec["start_to_reload_s"] = rnd(t - t_start)
            rec["outcome"] = "stopped (magic close) and armed again"


def all_items():
    """Every item, in the order the runner plans them."""
    return ([RouteLost(False)] + [ServiceKilled(s) for s in SERVICES if s != "openvpn"]
            + [Zombies(), ChilliSetting(), VpnServiceSetting(), RouteLost(True),
               ServiceKilled("openvpn"), ModeSetting(), VpnRoutingSetting(), Memory(), DaemonStopStart()])


ITEMS = {i.name: i for i in all_items()}
