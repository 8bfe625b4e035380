#!/usr/bin/env python3
"""Turns the raw outputs of bench/run.sh into the table (printed), the TSV
files and plot of bench/results/, and bench/RESULTS.md. Standard library only;
the plot is drawn by gnuplot."""

import argparse
import datetime
import os
import platform
import re
import shutil
import subprocess
import sys
import tempfile

SIZES = (50, 1000, 10000)
CONTENDERS = ("ours", "floor", "pgrep", "pidof")
PHASES = ("seven", "walk", "walkfloor")
LABELS = {
    "ours": "7 x find_process (the cycle before the single walk)",
    "floor": "7 x floor lookup (fewest system calls)",
    "pgrep": "7 x pgrep -x (procps)",
    "pidof": "7 x busybox pidof",
    "walk": "observation phase, one walk (zv_watchd)",
    "walkfloor": "floor: one bare walk of the status heads",
}
ARCHES = (("x86_64", "strip"), ("mips", "mips-linux-gnu-strip"), ("mipsel", "mipsel-linux-gnu-strip"))
CYCLE_BUDGET_S = 25.0
FLOOR_RATIO_TARGET = 1.25
SEVEN_RATIO_TARGET = 5.0  # one walk at least this much cheaper than seven, at 1,000 and 10,000
MIPS_SIZE_TARGET = 32 * 1024
DIRTY_MARGIN_KB = 32
TICK_S = 5.0


def read_tsv(path):
    rows = []
    with open(path) as f:
        for line in f:
            line = line.rstrip("\n")
            if line:
                rows.append(line.split("\t"))
    return rows


def read_kv(path):
    return {row[0]: (row[1] if len(row) > 1 else "") for row in read_tsv(path)}


def collected(log):
    with open(log) as f:
        found = re.findall(r"Collected : (\d+)", f.read())
    if not found:
        raise SystemExit(f"report: no instruction count in {log}")
    return int(found[-1])


def ok(flag):
    return "met" if flag else "**missed**"


def fmt_us(us):
    return f"{us / 1000:.2f} ms" if us >= 1000 else f"{us:.0f} µs"


def fmt_ir(n):
    for unit, div in (("G", 1e9), ("M", 1e6), ("k", 1e3)):
        if n >= div:
            return f"{n / div:.2f} {unit}"
    return str(n)


def md_table(header, rows):
    out = ["| " + " | ".join(header) + " |", "|" + "|".join("---" for _ in header) + "|"]
    out += ["| " + " | ".join(str(c) for c in row) + " |" for row in rows]
    return "\n".join(out)


# ------------------------------------------------------------------ lookups

def lookups(work, cg_cycles):
    result = {}
    for n in SIZES:
        out = os.path.join(work, f"lookups-{n}", "root", "zvout")
        count = read_kv(os.path.join(out, "count.tsv"))
        rows = read_tsv(os.path.join(out, "time.tsv"))
        times = {row[0]: [float(x) for x in row[1:4]] for row in rows if row[0] != "ratio"}
        ratios = {row[1]: float(row[2]) for row in rows if row[0] == "ratio"}
        with open(os.path.join(work, f"host-load-{n}.txt")) as f:
            host_load = f.read().split()[0]
        ir = {c: collected(os.path.join(out, f"callgrind.{c}.log")) / cg_cycles
              for c in ("ours", "floor") + PHASES}
        rows = read_tsv(os.path.join(out, "phase_time.tsv"))
        phase_times = {row[0]: [float(x) for x in row[1:4]] for row in rows if row[0] != "ratio"}
        phase_ratios = {row[1]: float(row[2]) for row in rows if row[0] == "ratio"}
        for tool in ("pgrep", "pidof"):
            ir[tool] = float(read_tsv(os.path.join(out, f"ir.{tool}.tsv"))[0][1])
        full = [float(row[1]) for row in read_tsv(os.path.join(out, "full_cycle.tsv"))]
        result[n] = {
            "processes": int(count["processes"]),
            "zombies": int(count["zombies"]),
            "median": {c: times[c][0] for c in CONTENDERS},
            "min": {c: times[c][1] for c in CONTENDERS},
            "max": {c: times[c][2] for c in CONTENDERS},
            "ratio": ratios,
            "ir": ir,
            "full_ms": full,
            "phase_median": {c: phase_times[c][0] for c in PHASES},
            "phase_min": {c: phase_times[c][1] for c in PHASES},
            "phase_max": {c: phase_times[c][2] for c in PHASES},
            "phase_ratio": phase_ratios,
            "host_load": host_load,
        }
    return result


def board_cycle(results):
    """bench/board-cycle.sh's RESULT lines, when it has been run."""
    path = os.path.join(results, "board-cycle.txt")
    if not os.path.exists(path):
        return None
    board = {"median": {}, "rounds": 0, "when": "", "agree": "?", "processes": 0}
    with open(path) as f:
        for line in f:
            fields = line.split()
            if line.startswith("# "):
                m = re.search(r"on (\S+ \S+ UTC)", line)
                board["when"] = m.group(1) if m else ""
            elif fields[:2] == ["RESULT", "table"]:
                kv = dict(x.split("=", 1) for x in fields[2:])
                board["processes"] = int(kv["processes"])
                board["agree"] = kv["counters_agree"]
            elif fields[:2] == ["RESULT", "round"]:
                board["rounds"] += 1
            elif fields[:2] == ["RESULT", "median"]:
                name, value = fields[2].split("=")
                board["median"][name[:-len("_ms")]] = float(value)
            elif fields[:2] == ["RESULT", "ratio"]:
                for x in fields[2:]:
                    k, v = x.split("=")
                    board[k] = float(v)
    return board


# ------------------------------------------------------------------ footprint

def elf_facts(build):
    facts = {}
    for arch, strip in ARCHES:
        binary = os.path.join(build, arch, "zv_watchd")
        floor = os.path.join(build, arch, "sleep_floor")
        if not os.path.exists(binary) or not shutil.which(strip):
            continue
        entry = {}
        with tempfile.TemporaryDirectory() as tmp:
            for key, path in (("daemon", binary), ("floor", floor)):
                if not os.path.exists(path):
                    continue
                stripped = os.path.join(tmp, key)
                subprocess.run([strip, "-o", stripped, path], check=True)
                entry[key + "_size"] = os.path.getsize(stripped)
        dyn = subprocess.run(["readelf", "-d", binary], capture_output=True, text=True, check=True).stdout
        entry["needed"] = re.findall(r"\(NEEDED\)\s+Shared library: \[([^\]]+)\]", dyn)
        facts[arch] = entry
    return facts


def idle(work, window_s):
    probe = read_kv(os.path.join(work, "idle", "root", "zvout", "probe.tsv"))

    def num(key):
        return int(probe[key])

    elapsed_s = (num("end.uptime_ms") - num("start.uptime_ms")) / 1000.0
    per_min = 60.0 / elapsed_s
    return {
        "rss": num("end.Rss"), "pss": num("end.Pss"), "dirty": num("end.Private_Dirty"),
        "rss_start": num("start.Rss"), "dirty_start": num("start.Private_Dirty"),
        "floor_rss": num("floor_end.Rss"), "floor_pss": num("floor_end.Pss"),
        "floor_dirty": num("floor_end.Private_Dirty"),
        "fds_start": num("start.fds"), "fds_end": num("end.fds"),
        "fd_targets": probe["end.fd_targets"].strip(),
        "floor_fds": num("floor_end.fds"),
        "wakeups_per_min": (num("end.voluntary") - num("start.voluntary")) * per_min,
        "preempted_per_min": (num("end.nonvoluntary") - num("start.nonvoluntary")) * per_min,
        "feeds_per_min": (num("end.feeds") - num("start.feeds")) * per_min,
        "floor_wakeups_per_min": (num("floor_end.voluntary") - num("floor_start.voluntary")) * per_min,
        "window_s": elapsed_s,
    }


def dirty_by_mapping(path):
    """Private_Dirty in KiB per kind of mapping: the program, libc, the loader,
    heap, stack, other anonymous memory."""
    kinds = {}
    kind = None
    with open(path) as f:
        for line in f:
            head = re.match(r"^[0-9a-f]+-[0-9a-f]+ \S+ \S+ \S+ \S+\s*(.*)$", line)
            if head:
                name = head.group(1).strip()
                base = os.path.basename(name)
                if name in ("[heap]", "[stack]"):
                    kind = name
                elif base.startswith("libc.so"):
                    kind = "libc"
                elif base.startswith("ld-linux") or base.startswith("ld.so"):
                    kind = "loader"
                elif name.startswith("["):
                    kind = "other"
                elif name:
                    kind = "program"
                else:
                    kind = "anonymous"
                continue
            m = re.match(r"^Private_Dirty:\s+(\d+) kB", line)
            if m and kind:
                kinds[kind] = kinds.get(kind, 0) + int(m.group(1))
    return kinds


def alloc(work):
    out = os.path.join(work, "alloc", "root", "zvout")
    probe = read_kv(os.path.join(out, "probe.tsv"))
    lines = [[int(x) for x in row[0].split()] for row in read_tsv(os.path.join(out, "alloc.log"))]
    by_pause = {p: (a, f) for p, a, f in lines}
    last = max(by_pause)
    # The first check cycle runs between pause 5 and pause 6 and loads the
    # configuration; everything after pause 6 is the steady state.
    if last < 18 or 6 not in by_pause:
        raise SystemExit("report: the fast daemon ran too few ticks")
    startup = by_pause[1][0]
    first_cycle = by_pause[6][0] - by_pause[5][0]
    steady_ticks = last - 6
    steady_allocs = by_pause[last][0] - by_pause[6][0]
    steady_frees = by_pause[last][1] - by_pause[6][1]
    feeds = int(probe["end.feeds"]) - int(probe["start.feeds"])
    wakeups = int(probe["end.voluntary"]) - int(probe["start.voluntary"])
    return {
        "startup": startup, "first_cycle": first_cycle, "steady_cycles": steady_ticks // 6,
        "steady_ticks": steady_ticks, "steady_allocs": steady_allocs, "steady_frees": steady_frees,
        "fds_start": int(probe["start.fds"]), "fds_end": int(probe["end.fds"]),
        "fast_feeds": feeds, "fast_wakeups": wakeups,
    }


def actions_and_log(work):
    """Restart actions or warnings in a steady-state run mean the probe was not idle."""
    problems = []
    for name in ("idle", "alloc"):
        out = os.path.join(work, name, "root", "zvout")
        if os.path.exists(os.path.join(out, "actions.log")):
            with open(os.path.join(out, "actions.log")) as f:
                problems.append(f"{name}: actions ran: {f.read().strip()!r}")
        with open(os.path.join(out, "syslog.txt"), "rb") as f:
            log = f.read().decode(errors="replace")
        for pri, text in re.findall(r"<(\d+)>\w{3} [ \d]\d \d\d:\d\d:\d\d zv_watchd: ([^<]*)", log):
            if int(pri) % 8 < 6:
                problems.append(f"{name}: log <{pri}> {text.strip()}")
    return problems


# ------------------------------------------------------------------ output

def plot(data, results):
    tsv = os.path.join(results, "lookups.tsv")
    with open(tsv, "w") as f:
        f.write("# processes\t" + "\t".join(f"{c}_median_us" for c in CONTENDERS) + "\t" +
                "\t".join(f"{c}_instructions" for c in CONTENDERS) + "\t" +
                "\t".join(f"{c}_min_us\t{c}_max_us" for c in CONTENDERS) + "\t" +
                "\t".join(f"{c}_median_us" for c in PHASES) + "\t" +
                "\t".join(f"{c}_instructions" for c in PHASES) + "\t" +
                "\t".join(f"{c}_min_us\t{c}_max_us" for c in PHASES) + "\n")
        for n in SIZES:
            d = data[n]
            f.write(f"{d['processes']}\t" + "\t".join(f"{d['median'][c]:.1f}" for c in CONTENDERS) + "\t" +
                    "\t".join(f"{d['ir'][c]:.0f}" for c in CONTENDERS) + "\t" +
                    "\t".join(f"{d['min'][c]:.1f}\t{d['max'][c]:.1f}" for c in CONTENDERS) + "\t" +
                    "\t".join(f"{d['phase_median'][c]:.1f}" for c in PHASES) + "\t" +
                    "\t".join(f"{d['ir'][c]:.0f}" for c in PHASES) + "\t" +
                    "\t".join(f"{d['phase_min'][c]:.1f}\t{d['phase_max'][c]:.1f}" for c in PHASES) + "\n")
    png = os.path.join(results, "plot.png")
    script = f"""
set terminal pngcairo noenhanced size 900,560 font 'sans,11'
set output '{png}'
set title "Cost of one check cycle's process lookups (median wall time)"
set xlabel 'processes in the table (20% zombies)'
set ylabel 'time per check cycle'
set logscale xy
set format y '%.0s %cs'
set xrange [35:14000]
set grid xtics ytics mxtics mytics lc rgb '#dddddd'
set key top left box opaque
set xtics (50, 100, 1000, 10000)
plot '{tsv}' using 1:($2/1e6) with linespoints lw 2 pt 7 title '{LABELS["ours"]}', \\
     '' using 1:($3/1e6) with linespoints lw 2 pt 5 dt 2 title '{LABELS["floor"]}', \\
     '' using 1:($4/1e6) with linespoints lw 2 pt 9 title '{LABELS["pgrep"]}', \\
     '' using 1:($5/1e6) with linespoints lw 2 pt 11 title '{LABELS["pidof"]}', \\
     '' using 1:($19/1e6) with linespoints lw 3 pt 13 lc rgb '#006400' title '{LABELS["walk"]}', \\
     '' using 1:($20/1e6) with linespoints lw 2 pt 12 dt 3 lc rgb '#000000' title '{LABELS["walkfloor"]}'
"""
    subprocess.run(["gnuplot"], input=script, text=True, check=True)
    return png


def machine():
    cpu = "unknown"
    with open("/proc/cpuinfo") as f:
        for line in f:
            if line.startswith("model name"):
                cpu = line.split(":", 1)[1].strip()
                break
    libc = subprocess.run(["ldd", "--version"], capture_output=True, text=True).stdout.splitlines()[0]
    gcc = subprocess.run(["g++", "--version"], capture_output=True, text=True).stdout.splitlines()[0]
    return f"{cpu}, {os.cpu_count()} cores, Linux {platform.release()}, {libc}, {gcc}"


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", required=True)
    ap.add_argument("--work", required=True)
    ap.add_argument("--results", required=True)
    ap.add_argument("--markdown", required=True)
    ap.add_argument("--cg-cycles", type=int, required=True)
    ap.add_argument("--zombie-percent", type=int, required=True)
    ap.add_argument("--idle-window", type=int, required=True)
    ap.add_argument("--quick", action="store_true")
    args = ap.parse_args()

    data = lookups(args.work, args.cg_cycles)
    elf = elf_facts(args.build)
    mem = idle(args.work, args.idle_window)
    heap = alloc(args.work)
    problems = actions_and_log(args.work)
    plot(data, args.results)

    md = []
    when = datetime.datetime.now(datetime.timezone.utc).strftime("%Y-%m-%d %H:%M UTC")
    md.append("# zv_watchd: footprint and cost beside the alternatives")
    md.append("")
    md.append(f"Measured by `bench/run.sh` on {when}{' (quick run: few repeats)' if args.quick else ''}.  ")
    md.append(f"Machine: {machine()}.")
    md.append("")

    # Lookup table
    md.append("## Process lookups of one check cycle")
    md.append("")
    md.append("The seven lookups of a check cycle (\"crond\" 0, \"dropbear\" 10, \"openvpn\" 0, "
              "\"ntpclient\" 0, \"chilli\" 10, \"dnsmasq\" 0, \"tm_tcp\" 0), each a walk of the whole "
              f"table: real processes in a sandbox's PID namespace, {args.zombie_percent}% of them "
              "zombies; \"crond\", \"dropbear\" and \"ntpclient\" are the last processes, the other "
              "four absent. Wall time per cycle is the median of the repeats, contenders interleaved; "
              "the ratios are medians of the ratios within each round (the order of the contenders "
              "alternates from round to round, so that find_process and the floor each follow a tool "
              "in half of the rounds). Instructions are user-space instructions counted by "
              "callgrind (for the tools: all seven runs, start-up included). Minimum and maximum "
              "times are in results/lookups.tsv; \"best runs\" compares the fastest cycle of each, the "
              "one least disturbed by other work on the machine. Host load average (1 min) before "
              "each table: " + ", ".join(f"{data[n]['host_load']} at {n:,}" for n in SIZES) +
              (" (a busy machine: the wall times are noisy; the instruction counts are not)."
               if max(float(data[n]["host_load"]) for n in SIZES) > 1.5 else "."))
    md.append("")
    header = ["processes", "find_process", "floor", "7 x pgrep -x", "7 x busybox pidof",
              "ours / floor", "ours / floor, best runs", "pgrep / ours", "pidof / ours"]
    rows = []
    for n in SIZES:
        d = data[n]
        m = d["median"]
        rows.append([f"{d['processes']:,} ({d['zombies']:,} zombies)", fmt_us(m["ours"]), fmt_us(m["floor"]),
                     fmt_us(m["pgrep"]), fmt_us(m["pidof"]), f"{d['ratio']['ours/floor']:.2f}",
                     f"{d['min']['ours'] / d['min']['floor']:.2f}",
                     f"{d['ratio']['pgrep/ours']:.1f}", f"{d['ratio']['pidof/ours']:.1f}"])
    md.append(md_table(header, rows))
    md.append("")
    header = ["processes", "instructions: find_process", "floor", "7 x pgrep -x", "7 x busybox pidof",
              "ours / floor"]
    rows = []
    for n in SIZES:
        ir = data[n]["ir"]
        rows.append([f"{data[n]['processes']:,}", fmt_ir(ir["ours"]), fmt_ir(ir["floor"]), fmt_ir(ir["pgrep"]),
                     fmt_ir(ir["pidof"]), f"{ir['ours'] / ir['floor']:.2f}"])
    md.append(md_table(header, rows))
    md.append("")
    md.append("![cycle cost against process count](results/plot.png)")
    md.append("")

    # Observation phase: one walk against seven
    md.append("## Observation phase: one walk of the table per cycle")
    md.append("")
    md.append("The daemon's whole observation phase (load, the seven services, settings, VPN route) on the "
              "same tables, every check switched on: as it was, one walk of the table per lookup "
              "(`detail::observe_with` with `find_process`), and as it is, one walk answering all seven "
              "(`observe_phase`); the floor is one bare walk that opens and reads each status head once "
              "and looks at nothing in it (`floor_walk` in bench/src/floor.c). The phase also reads the "
              "load file and the routing table and stats the configuration file, which the floor does not. "
              "Both phases move the same counters on these tables (checked before the timing). Same "
              "method as above: medians of interleaved rounds, ratios within rounds, instructions by "
              "callgrind (user space only: the system calls' kernel time, most of a walk's wall time, is "
              "not in them). On a machine shared with other work (see the host load above) the instruction "
              "counts stay robust, the wall times do not.")
    md.append("")
    header = ["processes", "seven walks (before)", "one walk", "floor: one bare walk", "one walk / floor",
              "one walk / floor, best runs", "seven / one walk"]
    rows = []
    for n in SIZES:
        d = data[n]
        m = d["phase_median"]
        rows.append([f"{d['processes']:,}", fmt_us(m["seven"]), fmt_us(m["walk"]), fmt_us(m["walkfloor"]),
                     f"{d['phase_ratio']['walk/walkfloor']:.2f}",
                     f"{d['phase_min']['walk'] / d['phase_min']['walkfloor']:.2f}",
                     f"{d['phase_ratio']['seven/walk']:.1f}"])
    md.append(md_table(header, rows))
    md.append("")
    header = ["processes", "instructions: seven walks", "one walk", "floor: one bare walk", "one walk / floor",
              "seven / one walk"]
    rows = []
    for n in SIZES:
        ir = data[n]["ir"]
        rows.append([f"{data[n]['processes']:,}", fmt_ir(ir["seven"]), fmt_ir(ir["walk"]), fmt_ir(ir["walkfloor"]),
                     f"{ir['walk'] / ir['walkfloor']:.2f}", f"{ir['seven'] / ir['walk']:.1f}"])
    md.append(md_table(header, rows))
    md.append("")

    board = board_cycle(args.results)
    if board:
        md.append("### On the emulated big-endian board")
        md.append("")
        md.append(f"`bench/board-cycle.sh` ({board['when']}): the same three, built statically for big-endian "
                  f"MIPS (glibc) and run as the init of an initramfs on the board's Malta kernel "
                  f"(qemu-system-mips, emulated, no network), with {board['processes']:,} processes in its "
                  f"table (20% zombies, laid out as above) and every check on; {board['rounds']} rounds, "
                  f"interleaved, timed by the guest's clock. The emulation's speed follows the host's load, "
                  f"so only the ratios carry over to a router. Counters of the two phases agree: "
                  f"{board['agree']}.")
        md.append("")
        m = board["median"]
        md.append(md_table(["processes", "seven walks (before)", "one walk", "floor: one bare walk",
                            "one walk / floor", "seven / one walk"],
                           [[f"{board['processes']:,}", f"{m['seven']:.1f} ms", f"{m['walk']:.1f} ms",
                             f"{m['walkfloor']:.1f} ms", f"{board['walk/walkfloor']:.2f}",
                             f"{board['seven/walk']:.1f}"]]))
        md.append("")

    # Footprint
    md.append("## Footprint")
    md.append("")
    rows = []
    for arch, _ in ARCHES:
        if arch in elf:
            e = elf[arch]
            rows.append([f"stripped size, {arch}", f"{e['daemon_size']:,} bytes",
                         f"{e.get('floor_size', 0):,} bytes", ", ".join(e["needed"]),
                         "≤ 32 KiB on mips" if arch == "mips" else ""])
        else:
            rows.append([f"stripped size, {arch}", "not built", "", "", ""])
    md.append(md_table(["binary (MinSizeRel, dynamic)", "zv_watchd", "sleeping floor program",
                        "NEEDED of zv_watchd", "target"], rows))
    md.append("")
    rows = [
        ["resident (Rss)", f"{mem['rss']} KiB", f"{mem['floor_rss']} KiB", f"{mem['rss'] - mem['floor_rss']:+d} KiB", ""],
        ["proportional (Pss)", f"{mem['pss']} KiB", f"{mem['floor_pss']} KiB", f"{mem['pss'] - mem['floor_pss']:+d} KiB", ""],
        ["private dirty", f"{mem['dirty']} KiB", f"{mem['floor_dirty']} KiB",
         f"{mem['dirty'] - mem['floor_dirty']:+d} KiB", f"≤ +{DIRTY_MARGIN_KB} KiB"],
        ["descriptors (incl. 0, 1, 2)", f"{mem['fds_start']} → {mem['fds_end']}", f"{mem['floor_fds']}",
         f"{mem['fds_end'] - mem['floor_fds']:+d}", "constant"],
        ["wake-ups per minute", f"{mem['wakeups_per_min']:.1f}", f"{mem['floor_wakeups_per_min']:.1f}", "",
         f"{60 / TICK_S:.0f} (one per tick)"],
    ]
    md.append(f"Production binary (5 s tick), x86_64, idle in its sandbox with all seven services "
              f"present and every check switched on; sampled from /proc/<pid>/smaps_rollup and "
              f"/proc/<pid>/status after its first check cycle and again {mem['window_s']:.0f} s later. "
              f"The floor program only sleeps in pselect, compiled and linked like the daemon.")
    md.append("")
    md.append(md_table(["idle process", "zv_watchd", "sleeping floor", "difference", "target"], rows))
    md.append("")
    out = os.path.join(args.work, "idle", "root", "zvout")
    if os.path.exists(os.path.join(out, "daemon.smaps")):
        d = dirty_by_mapping(os.path.join(out, "daemon.smaps"))
        f = dirty_by_mapping(os.path.join(out, "floor.smaps"))
        parts = [f"{k} {d.get(k, 0)}/{f.get(k, 0)}" for k in
                 ("program", "libc", "loader", "[heap]", "[stack]", "anonymous", "other")
                 if d.get(k, 0) or f.get(k, 0)]
        md.append("- Private dirty KiB by mapping, zv_watchd/floor: " + ", ".join(parts) + ".")
    md.append(f"- Descriptors of the daemon: {mem['fd_targets']} (0-2 inherited).")
    md.append(f"- Watchdog feeds per minute: {mem['feeds_per_min']:.1f}; involuntary switches per minute: "
              f"{mem['preempted_per_min']:.1f}.")
    md.append(f"- Heap calls (fast build, 100 ms tick, malloc_count.so): start-up {heap['startup']}, "
              f"first check cycle (configuration load) {heap['first_cycle']}, then "
              f"**{heap['steady_allocs']} allocations and {heap['steady_frees']} frees in "
              f"{heap['steady_cycles']} steady-state check cycles** ({heap['steady_ticks']} ticks); "
              f"descriptors {heap['fds_start']} → {heap['fds_end']} (one of them the counter's log).")
    md.append(f"- Wake-ups of the fast build: {heap['fast_wakeups']} voluntary switches for "
              f"{heap['fast_feeds']} feeds (ticks).")
    md.append("")

    # Full cycle
    md.append("## Whole check cycle at 10,000 processes")
    md.append("")
    full = data[10000]["full_ms"]
    md.append(f"`observe_phase` and `action_phase` from the daemon's code, every check switched on, "
              f"one walk of the table per cycle: {', '.join(f'{x:.0f} ms' for x in full)} for cycles 1-{len(full)} "
              f"(the first loads the configuration, the third starts the restart actions of the four "
              f"missing services). Worst: {max(full) / 1000:.2f} s of the {CYCLE_BUDGET_S:.0f} s budget "
              f"({max(full) / 1000 / CYCLE_BUDGET_S * 100:.1f}%).")
    md.append("")

    # Targets
    md.append("## Targets")
    md.append("")
    rows = []
    for n in SIZES:
        m = data[n]["median"]
        r = data[n]["ratio"]["ours/floor"]
        rows.append([f"within {FLOOR_RATIO_TARGET}x of the floor at {n:,}", f"{r:.2f}x", ok(r <= FLOOR_RATIO_TARGET)])
        rp = data[n]["ratio"]["pgrep/ours"]
        rows.append([f"cheaper than 7 x pgrep -x at {n:,}", f"{rp:.1f}x cheaper",
                     ok(m["ours"] < m["pgrep"] and rp > 1)])
    for n in SIZES:
        r = data[n]["phase_ratio"]["walk/walkfloor"]
        ri = data[n]["ir"]["walk"] / data[n]["ir"]["walkfloor"]
        rows.append([f"observation phase within {FLOOR_RATIO_TARGET}x of one bare walk at {n:,}",
                     f"{r:.2f}x (instructions {ri:.2f}x)", ok(r <= FLOOR_RATIO_TARGET)])
    for n in SIZES[1:]:
        r = data[n]["phase_ratio"]["seven/walk"]
        ri = data[n]["ir"]["seven"] / data[n]["ir"]["walk"]
        rows.append([f"one walk at least {SEVEN_RATIO_TARGET:.0f}x cheaper than seven at {n:,}",
                     f"{r:.1f}x (instructions {ri:.1f}x)", ok(r >= SEVEN_RATIO_TARGET)])
    if "mips" in elf:
        s = elf["mips"]["daemon_size"]
        rows.append(["stripped size on mips ≤ 32 KiB", f"{s:,} bytes", ok(s <= MIPS_SIZE_TARGET)])
    for arch in elf:
        needed = elf[arch]["needed"]
        libc_only = len(needed) == 1 and needed[0].startswith("libc.")
        rows.append([f"NEEDED = the C library only ({arch})", ", ".join(needed), ok(libc_only)])
    extra = mem["dirty"] - mem["floor_dirty"]
    rows.append([f"private dirty within {DIRTY_MARGIN_KB} KiB of the floor", f"{extra:+d} KiB",
                 ok(extra <= DIRTY_MARGIN_KB)])
    rows.append(["heap allocations per steady-state cycle", f"{heap['steady_allocs'] / max(heap['steady_cycles'], 1):g}",
                 ok(heap["steady_allocs"] == 0)])
    rows.append(["descriptors constant", f"{mem['fds_start']} → {mem['fds_end']}; fast {heap['fds_start']} → {heap['fds_end']}",
                 ok(mem["fds_start"] == mem["fds_end"] and heap["fds_start"] == heap["fds_end"])])
    per_tick = mem["wakeups_per_min"] / (60 / TICK_S)
    rows.append(["one wake-up per tick when idle", f"{mem['wakeups_per_min']:.1f}/min ({per_tick:.2f} per tick)",
                 ok(abs(per_tick - 1) <= 0.1)])
    rows.append([f"whole check cycle at 10,000 processes < {CYCLE_BUDGET_S:.0f} s", f"{max(full) / 1000:.2f} s",
                 ok(max(full) / 1000 < CYCLE_BUDGET_S)])
    md.append(md_table(["target", "measured", ""], rows))
    md.append("")
    if problems:
        md.append("Warnings from the steady-state runs (they should be empty):")
        md.append("")
        md.extend(f"- {p}" for p in problems)
        md.append("")

    text = "\n".join(md) + "\n"
    with open(args.markdown, "w") as f:
        f.write(text)
    print(text)
    return 0


if __name__ == "__main__":
    sys.exit(main())
