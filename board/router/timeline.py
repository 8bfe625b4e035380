#!/usr/bin/env python3
"""Draws the timeline of a fault campaign (board/router/faults.py) from its
own records: one row per fault. Left, from the fault: the device's feeds,
the last one, the daemon's critical-load line, WATCHDOG and the reset.
Right, from the reset: the boot's stages, the first ssh login and the first
DNS answer. The dashed lines are the bounds the campaign holds them to.

Usage: timeline.py RECORDS.json OUT.png   (Debian's python3-matplotlib)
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

LEFT_MAX = 100          # seconds after the fault shown; later events are written out
BOOT_STAGES = [("kernel", "kernel's first line", "|", "0.35"), ("init", "/init", "|", "0.55"),
               ("rcS", "rcS start", "|", "tab:olive"), ("dropbear", "dropbear started", "|", "tab:cyan"),
               ("daemon armed", "daemon armed", "|", "tab:purple")]


def main():
    if len(sys.argv) != 3:
        sys.exit(__doc__.strip().splitlines()[-1])
    with open(sys.argv[1]) as f:
        data = json.load(f)
    rows = [r for r in data["rows"] if r.get("t_fault") is not None]
    bounds = data["meta"]["bounds"]
    n = len(rows)
    fig, (left, right) = plt.subplots(1, 2, figsize=(13, 0.62 * n + 2.2), sharey=True,
                                      gridspec_kw={"width_ratios": [2, 1.1], "wspace": 0.04})
    seen = set()

    def mark(ax, x, y, label, **kw):
        ax.plot([x], [y], linestyle="none", label=None if label in seen else label, **kw)
        seen.add(label)

    for i, r in enumerate(rows):
        y = n - 1 - i
        tf = r["t_fault"]
        reset = r.get("t_reset")
        if reset is not None:
            end = reset - tf
        elif r.get("t_end") is not None:
            end = r["t_end"] - tf
        elif r.get("t_first_ssh") is not None and r.get("t_first_dns") is not None:
            end = max(r["t_first_ssh"], r["t_first_dns"]) - tf
        else:
            end = r.get("wait_s", LEFT_MAX)
        if r["fault"] == "healthy load" or (reset is None and r.get("t_first_ssh") is not None):
            colour, what = "tab:green", "up"
        elif reset is None:
            colour, what = "0.6", "hung, no reset"
        elif r.get("reset_by") == "the daemon's request":
            colour, what = "tab:purple", "up, loaded until the daemon's request"
        elif r.get("reset_by") == "the kernel":
            colour, what = "tab:blue", "going down for a reboot"
        else:
            colour, what = "tab:red", "hung until the reset"
        left.barh(y, min(end, LEFT_MAX), left=0, height=0.34, color=colour, alpha=0.25,
                  label=None if what in seen else what)
        seen.add(what)
        feeds = [t - tf for t in r.get("feeds", [])] or []
        mark(left, 0, y, "fault", marker="X", color="tab:red", markersize=9)
        for x in feeds:
            if -10 <= x <= LEFT_MAX:
                mark(left, x, y, "feed", marker="|", color="k", markersize=8)
        if r.get("t_last_feed") is not None and reset is not None:
            mark(left, min(r["t_last_feed"] - tf, LEFT_MAX), y + 0.2, "last feed", marker="v", color="k",
                 markersize=7, zorder=5)
        if r.get("t_oom") is not None:
            mark(left, r["t_oom"] - tf, y, "OOM killer", marker="*", color="tab:brown", markersize=10)
        if r.get("t_critical_line") is not None:
            mark(left, min(r["t_critical_line"] - tf, LEFT_MAX), y, "daemon: critical load",
                 marker="D", color="tab:purple", markersize=7)
        if r.get("t_watchdog") is not None:
            mark(left, min(r["t_watchdog"] - tf, LEFT_MAX), y, "WATCHDOG event", marker="^", color="tab:orange", markersize=8)
        if reset is not None:
            mark(left, min(reset - tf, LEFT_MAX), y, "RESET", marker="s", color="tab:red", markersize=7)
        note = [f"{r.get('reset_by', '?')}"]
        if r.get("oom_killed"):
            note.append(f"the OOM killer ended {', '.join(r['oom_killed'])} at {r['t_oom'] - tf:.1f} s, "
                        f"serving at {end:.1f} s")
        elif reset is None and r.get("t_end") is None and r.get("wait_s"):
            note = [f"no reset in {r['wait_s']:.0f} s"]
        if reset is not None:
            note.append(f"reset {reset - tf:.1f} s")
            if r.get("t_last_feed") is not None:
                note.append(f"{reset - r['t_last_feed']:.1f} s after the last feed")
        if r.get("max_feed_gap_s") is not None:
            note.append(f"{end:.0f} s, longest feed pause {r['max_feed_gap_s']:.1f} s")
        left.text(min(end, LEFT_MAX) + 1.5 if end < LEFT_MAX - 25 else LEFT_MAX - 1, y + 0.22,
                  ", ".join(note), fontsize=7.5, va="bottom",
                  ha="left" if end < LEFT_MAX - 25 else "right", color="0.2")
        if reset is None:
            continue
        for key, label, m, c in BOOT_STAGES:
            b = r.get("boot", {}).get(key)
            if b:
                mark(right, b["t"] - reset, y, label, marker=m, color=c, markersize=13, markeredgewidth=2)
        s, d = r.get("t_first_ssh"), r.get("t_first_dns")
        if s is not None and d is not None:
            right.barh(y, max(s, d) - reset, left=0, height=0.34, color="tab:orange", alpha=0.25,
                       label=None if "booting" in seen else "booting")
            seen.add("booting")
            mark(right, s - reset, y, "first ssh login", marker="o", color="tab:green", markersize=7)
            mark(right, d - reset, y, "first DNS answer", marker="s", color="tab:blue", markersize=6,
                 markerfacecolor="none", markeredgewidth=1.5)
            right.text(max(s, d) - reset + 0.3, y + 0.22, f"{s - reset:.1f} / {d - reset:.1f} s",
                       fontsize=7.5, color="0.2")

    left.axvline(bounds["fault_to_reset_s"], color="tab:red", linestyle="--", linewidth=0.8)
    left.text(bounds["fault_to_reset_s"] + 0.5, n - 0.45, f"{bounds['fault_to_reset_s']:.0f} s", color="tab:red",
              fontsize=8)
    right.axvline(bounds["reset_to_serving_s"], color="tab:red", linestyle="--", linewidth=0.8)
    right.text(bounds["reset_to_serving_s"] - 0.3, n - 0.45, f"{bounds['reset_to_serving_s']:.0f} s",
               color="tab:red", fontsize=8, ha="right")
    left.set_yticks(range(n))
    left.set_yticklabels([r["fault"] for r in reversed(rows)])
    left.set_ylim(-0.6, n - 0.2)
    left.set_xlim(-10, LEFT_MAX)
    right.set_xlim(-0.5, bounds["reset_to_serving_s"] + 2)
    left.set_xlabel("seconds after the fault")
    right.set_xlabel("seconds after the reset")
    for ax in (left, right):
        ax.grid(axis="x", color="0.9")
        ax.set_axisbelow(True)
    meta = data["meta"]
    fig.suptitle(f"The emulated router, hung every way: {meta.get('emulator', '')}, {meta.get('started', '')}",
                 fontsize=10)
    handles, labels = [], []
    for ax in (left, right):
        h, lab = ax.get_legend_handles_labels()
        handles += h
        labels += lab
    fig.legend(handles, labels, loc="lower center", ncol=8, fontsize=7.5, frameon=False)
    fig.subplots_adjust(left=0.15, right=0.98, top=0.93, bottom=0.9 / (0.62 * n + 2.2) + 0.08)
    fig.savefig(sys.argv[2], dpi=110)


if __name__ == "__main__":
    main()
