#!/bin/bash
# The main job, shown: the real zv_watchd (production build, 5 s tick) in a
# simulated router, with its syslog lines and watchdog writes live. Start-up,
# feeding, the configuration read in the first check cycle, crond killed and
# restarted three check cycles later, and the stop sequence on SIGTERM. About
# two minutes; --fast uses the 100 ms test build instead (a few seconds).
#
# Safe on a workstation: the daemon runs only inside a bubblewrap sandbox (own
# PID, mount and network namespaces, no capabilities) whose /dev/watchdog,
# /dev/log, /etc/init.d, /sbin and services are fakes of the system-test
# harness (tests/system/zvsandbox.py). Needs root (namespaces, nsenter), on a
# fresh Debian 12 machine too: it installs what it needs with apt-get.
#
# Usage: scripts/demo.sh [--fast]
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
build=${ZV_DEMO_BUILD:-$root/build-demo}

[ "$(id -u)" -eq 0 ] || { echo "demo.sh: run as root (namespaces, nsenter)" >&2; exit 1; }

export DEBIAN_FRONTEND=noninteractive
packages=(cmake make g++ googletest python3 bubblewrap iproute2 strace util-linux procps)
missing=()
for p in "${packages[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
    echo "demo.sh: installing ${missing[*]}"
    apt-get update
    apt-get install -y --no-install-recommends "${missing[@]}"
fi

echo "demo.sh: building in $build"
mkdir -p "$build"
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=MinSizeRel >"$build/demo-configure.log" 2>&1 ||
    { cat "$build/demo-configure.log" >&2; exit 1; }
cmake --build "$build" -j"$(nproc)" --target zv_watchd zv_watchd_fast fixture_proc \
    >"$build/demo-build.log" 2>&1 || { tail -50 "$build/demo-build.log" >&2; exit 1; }

daemon=$build/zv_watchd
[ "${1:-}" = "--fast" ] && daemon=$build/fast/zv_watchd
exec /usr/bin/python3 "$root/tests/system/demo_router.py" "$daemon" \
    "$build/tests/system/fixture_proc" "$@"
