#!/usr/bin/env bash
# Footprint and cost of zv_watchd, measured side by side with what a router
# maintainer would use instead. Run by hand, as root (it installs Debian
# packages and runs everything in bubblewrap sandboxes); never part of ctest.
#
#   bench/run.sh
#
# It builds the daemon (x86_64, mips, mipsel) and the bench programs, measures,
# prints the table, and writes bench/results/ (plot.png, the numbers as TSV) and
# bench/RESULTS.md. About 7 minutes on 2 cores. The observation phase on the
# emulated big-endian board is measured by bench/board-cycle.sh, run before
# this script; its results/board-cycle.txt goes into RESULTS.md.
#
# Environment:
#   ZV_BENCH_BUILD   build and scratch directory (default: <source>/build-bench)
#   ZV_BENCH_QUICK=1 fewer repeats and shorter idle windows, for trying a change;
#                    the results are still written, marked as a quick run
#
# Safety: the daemon is only ever started inside a sandbox with its own PID,
# mount, network, IPC and UTS namespaces, no capabilities, a FIFO as
# /dev/watchdog, a socket of this script as /dev/log, and fake /sbin,
# /etc/init.d, /etc/tc and /etc/hotplug.d scripts that only write a line.
set -euo pipefail

BENCH=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
SRC=$(cd "$BENCH/.." && pwd)
BUILD=${ZV_BENCH_BUILD:-$SRC/build-bench}
WORK=$BUILD/runs
RESULTS=$BENCH/results

SIZES=(50 1000 10000)
ZOMBIE_PERCENT=20
declare -A REPEATS=([50]=301 [1000]=61 [10000]=15)
CG_CYCLES=3        # check cycles counted by callgrind (ours, floor)
FULL_CYCLES=4      # whole check cycles timed per table
IDLE_SETTLE=35     # production daemon: the first check cycle runs about 25 s after start
IDLE_WINDOW=60     # wake-ups are counted over this many seconds
ALLOC_SECONDS=5    # fast daemon: about 60 ticks, 10 check cycles (the 12th cycle
                   # without a VPN route would start the pulse action)
if [ "${ZV_BENCH_QUICK:-}" = 1 ]; then
    REPEATS=([50]=31 [1000]=11 [10000]=3)
    IDLE_SETTLE=31 IDLE_WINDOW=15
fi

log() { printf '[bench] %s\n' "$*" >&2; }
die() { printf '[bench] error: %s\n' "$*" >&2; exit 1; }

[ "$(id -u)" -eq 0 ] || die "run as root (apt-get, bwrap)"

# ---------------------------------------------------------------- packages

require() {
    local missing=() p
    for p in "$@"; do
        dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'ok installed' || missing+=("$p")
    done
    [ ${#missing[@]} -eq 0 ] && return 0
    log "installing ${missing[*]}"
    apt-get update -qq >/dev/null || die "apt-get update failed"
    DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${missing[@]}" \
        >/dev/null || die "apt-get install ${missing[*]} failed"
}
require cmake make g++ binutils bubblewrap valgrind procps busybox socat gnuplot-nox \
    g++-mips-linux-gnu g++-mipsel-linux-gnu
command -v python3 >/dev/null || require python3

# ---------------------------------------------------------------- builds

build() {  # build NAME [CMAKE ARGS...] -- [TARGETS...]
    local name=$1 dir=$BUILD/$1 cfg=() targets=()
    shift
    while [ $# -gt 0 ] && [ "$1" != -- ]; do cfg+=("$1"); shift; done
    [ $# -gt 0 ] && shift
    targets=("$@")
    log "building $name"
    cmake -S "$BENCH" -B "$dir" -DCMAKE_BUILD_TYPE=MinSizeRel "${cfg[@]}" >"$dir.configure.log" 2>&1 \
        || { cat "$dir.configure.log" >&2; die "configuring $name failed"; }
    local t=()
    for x in "${targets[@]}"; do t+=(--target "$x"); done
    cmake --build "$dir" -j"$(nproc)" "${t[@]}" >"$dir.build.log" 2>&1 \
        || { tail -40 "$dir.build.log" >&2; die "building $name failed"; }
}

mkdir -p "$BUILD" "$RESULTS"
rm -rf "$WORK"
mkdir -p "$WORK"
HOST=$BUILD/x86_64
build x86_64 --

# ---------------------------------------------------------------- sandboxes

# A simulated router's file tree below DIR/root; the sandbox sees only /usr of
# the host, read-only.
make_root() {
    local root=$1/root p
    mkdir -p "$root"/{etc/config,etc/init.d,etc/tc,etc/hotplug.d/iface,sbin,tmp/sysinfo,var/state,zvout}
    chmod 1777 "$root/tmp"
    chmod 777 "$root/zvout"
    [ -f /etc/ld.so.cache ] && cp /etc/ld.so.cache "$root/etc/"
    printf 'generic-board\n' >"$root/tmp/sysinfo/board_name"
    printf '0.10 0.20 0.30 1/50 100\n' >"$1/loadavg"
    # Every check on: seven lookups per cycle and the route scan.
    cat >"$root/etc/config/zarvik" <<'EOF'
config network 'network'
	option mode 'router'
	option vpn_routing '1'
	option vpn_service 'openvpn'
	option chilli '1'

config tc 'tc'
	option enable '1'
EOF
    for p in /etc/init.d/cron /etc/init.d/dropbear /etc/init.d/zarvik /etc/init.d/openvpn \
        /etc/init.d/chilli /etc/init.d/dnsmasq /etc/tc/restart /etc/hotplug.d/iface/20-ntpclient \
        /sbin/zv_pulse /sbin/reboot; do
        printf '#!/bin/sh\necho "$0 $*" >>/zvout/actions.log\n' >"$root$p"
        chmod 755 "$root$p"
    done
}

# sandbox_args DIR [--daemon-io]: sets SANDBOX to the bwrap command line of
# the sandbox of DIR (the command follows it).
sandbox_args() {
    local dir=$1 io=${2:-} link d
    SANDBOX=(bwrap --unshare-pid --unshare-net --unshare-ipc --unshare-uts --die-with-parent
        --cap-drop ALL --new-session --ro-bind /usr /usr)
    for link in bin lib lib32 lib64 libx32; do
        [ -L "/$link" ] && SANDBOX+=(--symlink "$(readlink "/$link")" "/$link")
    done
    for d in etc tmp var sbin zvout; do SANDBOX+=(--bind "$dir/root/$d" "/$d"); done
    # A calm load average of its own: the host's rises while the bench spawns
    # its process tables, and the daemon would react to it.
    SANDBOX+=(--proc /proc --ro-bind "$dir/loadavg" /proc/loadavg --dev /dev)
    if [ "$io" = --daemon-io ]; then
        SANDBOX+=(--bind "$dir/log.sock" /dev/log --bind "$dir/watchdog" /dev/watchdog)
    fi
    SANDBOX+=(--ro-bind "$HOST" /zv --ro-bind "$BENCH" /bench --chdir /
        --setenv PATH /usr/sbin:/usr/bin:/sbin:/bin)
}

# daemon_probe NAME LIMIT MODE DAEMON ARGS...: the daemon in a sandbox with a
# FIFO as its watchdog (read here into feeds.bin) and a socket as /dev/log.
daemon_probe() {
    local name=$1 limit=$2 dir=$WORK/$1
    shift 2
    make_root "$dir"
    mkfifo "$dir/watchdog"
    socat -u UNIX-RECV:"$dir/log.sock" OPEN:"$dir/root/zvout/syslog.txt",creat,append &
    local sock_pid=$! i
    for i in $(seq 50); do [ -S "$dir/log.sock" ] && break; sleep 0.1; done
    [ -S "$dir/log.sock" ] || die "$name: no log socket"
    cat "$dir/watchdog" >"$dir/root/zvout/feeds.bin" &
    local cat_pid=$! rc=0
    sandbox_args "$dir" --daemon-io
    timeout -k 5 "$limit" "${SANDBOX[@]}" /bin/sh /bench/sandbox/probe.sh "$@" \
        >"$dir/probe.out" 2>&1 || rc=$?
    kill "$sock_pid" 2>/dev/null || true
    kill "$cat_pid" 2>/dev/null || true
    wait "$sock_pid" "$cat_pid" 2>/dev/null || true
    [ $rc = 0 ] || { cat "$dir/probe.out" >&2; die "$name: the probe failed ($rc)"; }
}

# The production daemon's idle run takes a minute and a half and needs no CPU:
# it runs beside the rest.
log "idle run of the production daemon (${IDLE_SETTLE} s + ${IDLE_WINDOW} s), in the background"
daemon_probe idle $((IDLE_SETTLE + IDLE_WINDOW + 60)) idle /zv/zv_watchd "$IDLE_SETTLE" "$IDLE_WINDOW" &
IDLE_PID=$!

for arch in mips mipsel; do
    if [ -f "$SRC/cmake/$arch-linux-gnu.cmake" ]; then
        build "$arch" -DCMAKE_TOOLCHAIN_FILE="$SRC/cmake/$arch-linux-gnu.cmake" -- zv_watchd sleep_floor
    else
        log "no cmake/$arch-linux-gnu.cmake: no $arch size"
    fi
done

log "heap calls per tick: fast daemon with malloc_count.so (${ALLOC_SECONDS} s)"
daemon_probe alloc $((ALLOC_SECONDS + 60)) alloc /zv/fast/zv_watchd "$ALLOC_SECONDS"

for n in "${SIZES[@]}"; do
    log "lookups at $n processes (${ZOMBIE_PERCENT}% zombies), ${REPEATS[$n]} cycles per contender"
    dir=$WORK/lookups-$n
    make_root "$dir"
    cp /proc/loadavg "$WORK/host-load-$n.txt"
    # spawn_table counts its command as one process; the script's shell starts
    # the measuring program, so the table is made one smaller.
    sandbox_args "$dir"
    timeout -k 5 900 "${SANDBOX[@]}" /zv/spawn_table $((n - 1)) "$ZOMBIE_PERCENT" -- \
        /bin/sh /bench/sandbox/lookups.sh "${REPEATS[$n]}" "$CG_CYCLES" "$FULL_CYCLES" >"$dir.out" 2>&1 \
        || { cat "$dir.out" >&2; die "lookups at $n processes failed"; }
done

log "waiting for the idle run"
wait "$IDLE_PID" || die "the idle run failed"

python3 "$BENCH/report.py" --build "$BUILD" --work "$WORK" --results "$RESULTS" \
    --markdown "$BENCH/RESULTS.md" --cg-cycles "$CG_CYCLES" --zombie-percent "$ZOMBIE_PERCENT" \
    --idle-window "$IDLE_WINDOW" ${ZV_BENCH_QUICK:+--quick}
