#!/usr/bin/env python3
"""Draws a soak (board/router/soak.py) from its own records: the whole run
as strips of an hour (each fault where it came, the board hung, down for
its reset, a service down, every reset), and, per fault, the distribution
of fault -> reset, reset -> serving and, for the services, fault -> the
daemon's restart and restart -> serving.

Usage: soakplot.py SOAK.json OUT.png   (Debian's python3-matplotlib)
       soakplot.py SOAK.json --table   (the summary as a Markdown table)
"""

import json
import os
import sys

try:
    import matplotlib
except ImportError:
    # A Python of its own first on PATH (pyenv, a venv) does not see
    # Debian's packages; Debian's own Python does.
    if os.path.exists("/usr/bin/python3") and os.path.realpath(sys.executable) != os.path.realpath("/usr/bin/python3"):
        os.execv("/usr/bin/python3", ["/usr/bin/python3"] + sys.argv)
    raise
matplotlib.use("Agg")
import matplotlib.pyplot as plt  # noqa: E402

HOUR = 3600.0
COLOURS = {"hang": "tab:red", "load": "tab:purple", "memory": "tab:brown", "reboot": "tab:blue",
           "service": "tab:orange", "service, reload": "tab:olive", "settings": "tab:cyan",
           "healthy load": "tab:green"}
PANELS = [("fault_to_reset_s", "fault -> reset", "fault_to_reset_s"),
          ("reset_to_serving_s", "reset -> serving (ssh and DNS)", "reset_to_serving_s"),
          ("fault_to_restart_s", "service killed -> the daemon's restart", "fault_to_restart_s"),
          ("restart_to_serving_s", "restart -> the service answers", "restart_to_serving_s")]


def colour(group):
    return COLOURS.get(group, "0.3")


def spans(x, t0):
    """(start, end, kind) on the soak's clock for what a fault did."""
    out = []
    tf = x["t_fault"] - t0
    if x.get("t_reset") is not None:
        out.append((tf, x["t_reset"] - t0, "faulty until its reset"))
        if x.get("t_serving") is not None:
            out.append((x["t_reset"] - t0, x["t_serving"] - t0, "down, booting"))
    elif x.get("takes_down") and x.get("t_serving") is not None:
        out.append((tf, x["t_serving"] - t0, "a service down"))
    return out


def table(data):
    print("| fault | count | held | time | min | median | p95 | max |")
    print("|---|---|---|---|---|---|---|---|")
    for row in data["summary"]:
        times = list(row["times"].items()) or [("", None)]
        for i, (k, v) in enumerate(times):
            head = f"| {row['fault']} | {row['count']} | {row['held']} |" if i == 0 else "| | | |"
            if v is None:
                print(head + " – | | | | |")
            else:
                name = k[:-2].replace("_to_", " → ").replace("_", " ")
                print(head + f" {name} | {v['min']:.1f} | {v['median']:.1f} | {v['p95']:.1f} | {v['max']:.1f} |")
    c = data["checks"]
    print()
    print(f"Faults {len(data['faults'])}, held {sum(1 for x in data['faults'] if x.get('verdict') == 'held')}; "
          f"resets {sum(1 for e in c['resets'] if e['event'] == 'RESET')}, false resets {len(c['false_resets'])}; "
          f"longest feed pause while healthy {c['longest_healthy_feed_pause_s']} s ({c['feeds']} feeds); "
          f"the daemon settled over all its lives: "
          + ", ".join(f"{k} {a}-{b}" for k, (a, b) in c.get("daemon_settled_across_lives", {}).items())
          + f"; records {data['meta'].get('records_bytes', 0) / 1e6:.1f} MB.")


def main():
    if len(sys.argv) != 3:
        sys.exit(__doc__.strip().splitlines()[-2])
    with open(sys.argv[1]) as f:
        data = json.load(f)
    if sys.argv[2] == "--table":
        table(data)
        return
    meta, recs = data["meta"], data["faults"]
    t0 = meta.get("t_start", 0.0)
    # A snapshot of a run still going (soak-so-far.json) ends where it was taken.
    end = max([meta.get("so_far_s", meta["duration_s"])] + [(x.get("t_done") or x["t_fault"]) - t0 for x in recs])
    hours = max(1, int(-(-end // HOUR)))
    classes = list(dict.fromkeys(x["fault"] for x in recs))
    fig = plt.figure(figsize=(14, 1.0 * hours + 1.2 + 0.32 * len(classes) * 2 + 2.5))
    grid = fig.add_gridspec(2, 1, height_ratios=[1.0 * hours + 0.8, 0.32 * len(classes) * 2 + 1.2], hspace=0.3)
    top = fig.add_subplot(grid[0])
    seen = set()

    def lab(text):
        if text in seen:
            return None
        seen.add(text)
        return text

    span_colour = {"faulty until its reset": "0.55", "down, booting": "tab:red", "a service down": "tab:orange"}
    for h in range(hours):
        y = hours - 1 - h
        top.barh(y, min(60.0, (end - h * HOUR) / 60), left=0, height=0.5, color="tab:green", alpha=0.12,
                 label=lab("serving"))
    for x in recs:
        for a, b, kind in spans(x, t0):
            while a < b:
                h = int(a // HOUR)
                cut = min(b, (h + 1) * HOUR)
                top.barh(hours - 1 - h, (cut - a) / 60, left=(a - h * HOUR) / 60, height=0.5,
                         color=span_colour[kind], alpha=0.55, label=lab(kind))
                a = cut
        tf = x["t_fault"] - t0
        h = int(tf // HOUR)
        held = x.get("verdict") == "held"
        if not x.get("verdict"):          # still in flight when a snapshot was taken
            top.plot([(tf - h * HOUR) / 60], [hours - 1 - h + 0.38], marker="o", fillstyle="none",
                     color=colour(x["group"]), markersize=7, linestyle="none", label=lab("in flight"))
            continue
        top.plot([(tf - h * HOUR) / 60], [hours - 1 - h + 0.38], marker="v" if held else "X",
                 color=colour(x["group"]), markersize=7 if held else 10, linestyle="none",
                 label=lab(x["group"]))
    for ev in data["checks"]["resets"]:
        if ev["event"] != "RESET":
            continue
        t = ev["t"] - t0
        h = int(t // HOUR)
        top.plot([(t - h * HOUR) / 60] * 2, [hours - 1 - h - 0.3, hours - 1 - h + 0.3],
                 color="k" if ev["explained"] else "red", linewidth=1.4 if ev["explained"] else 3,
                 label=lab("reset" if ev["explained"] else "FALSE reset"))
    top.set_yticks(range(hours))
    top.set_yticklabels([f"hour {h + 1}" for h in reversed(range(hours))])
    top.set_xlim(0, 60)
    top.set_ylim(-0.6, hours - 0.2)
    top.set_xlabel("minutes into the hour")
    top.legend(loc="lower center", bbox_to_anchor=(0.5, 1.0), ncol=10, fontsize=8, frameon=False)
    held = sum(1 for x in recs if x.get("verdict") == "held")
    c = data["checks"]
    fig.suptitle(f"{len(recs)} faults in {end / 3600:.2f} h{' so far' if 'so_far_s' in meta else ''}, {held} held; "
                  f"{sum(1 for e in c['resets'] if e['event'] == 'RESET')} resets, {len(c['false_resets'])} false; "
                  f"longest feed pause while healthy {c['longest_healthy_feed_pause_s']} s "
                  f"(seed {meta['seed']}, {meta.get('emulator', '')})", fontsize=10)

    bottom = grid[1].subgridspec(1, len(PANELS), wspace=0.05)
    bounds = meta.get("bounds", {})
    for i, (key, title, bkey) in enumerate(PANELS):
        ax = fig.add_subplot(bottom[i])
        for j, name in enumerate(classes):
            xs = [x for x in recs if x["fault"] == name and isinstance(x.get(key), (int, float))]
            y = len(classes) - 1 - j
            if xs:
                vals = sorted(x[key] for x in xs)
                ax.plot(vals, [y] * len(vals), "|", color=colour(xs[0]["group"]), markersize=10,
                        markeredgewidth=1.5)
                ax.plot([vals[len(vals) // 2]], [y], "o", color="k", markersize=3)
        b = bounds.get(bkey)
        for v in (b if isinstance(b, list) else [b] if b is not None else []):
            ax.axvline(v, color="tab:red", linestyle="--", linewidth=0.8)
        ax.set_title(title, fontsize=9)
        ax.set_xlabel("seconds", fontsize=8)
        ax.set_ylim(-0.6, len(classes) - 0.4)
        ax.set_yticks(range(len(classes)))
        ax.set_yticklabels(list(reversed(classes)) if i == 0 else [""] * len(classes), fontsize=8)
        ax.grid(axis="x", color="0.9")
        ax.set_axisbelow(True)
        ax.tick_params(labelsize=8)
    fig.savefig(sys.argv[2], dpi=100, bbox_inches="tight")


if __name__ == "__main__":
    main()
