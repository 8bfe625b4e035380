#!/bin/bash
# The long sweep: every system call site of the daemon, every error listed
# for it, at its first occurrence, at every occurrence within check cycle 3
# (the cycle with a reload, a restart and the emergency) and from cycle 3 on.
# The real daemon (100 ms build) in the sandbox of tests/system, under strace.
#
# Usage: scripts/sweep-long.sh [--only REGEX]
# Writes the table to tests/sweep/RESULTS.md (ZV_SWEEP_TABLE: elsewhere) and
# the log to <build>/sweep-long.log; ends with "sweep-long: N passed, N failed".
# Build directory: ZV_SWEEP_BUILD (default: build); cases at a time:
# ZV_SWEEP_JOBS (default 3).
set -uo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
build=${ZV_SWEEP_BUILD:-$root/build}
table=${ZV_SWEEP_TABLE:-$root/tests/sweep/RESULTS.md}
"$root/scripts/setup.sh" >/dev/null || exit 1
cmake -S "$root" -B "$build" >/dev/null &&
    cmake --build "$build" -j"${ZV_JOBS:-2}" --target zv_watchd_fast fixture_proc >/dev/null || exit 1
export PYTHONDONTWRITEBYTECODE=1
export ZV_FIXTURE=$build/tests/system/fixture_proc
export ZV_DAEMON_FAST=${ZV_DAEMON_FAST:-$build/fast/zv_watchd}
python3 "$root/tests/sweep/sweep.py" run --long --label sweep-long --table "$table" "$@" \
    2>&1 | tee "$build/sweep-long.log"
exit "${PIPESTATUS[0]}"
