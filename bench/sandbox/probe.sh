#!/bin/sh
# Runs inside the sandbox: starts the fake services and the daemon, and samples
# the daemon (and the sleeping floor program) from the sandbox's own /proc.
#   probe.sh idle DAEMON SETTLE WINDOW    memory, descriptors, wake-ups over WINDOW s
#   probe.sh alloc DAEMON SECONDS          heap calls per tick (malloc_count.so), and
#                                          descriptors and wake-ups over SECONDS s
# Results go to /zvout/probe.tsv as "key<TAB>value" lines.
set -eu
mode=$1 daemon=$2
out=/zvout/probe.tsv
: >"$out"

# The seven watched services, as sleepers bearing their names: nothing is
# missing, so the daemon starts no action in its steady state.
mkdir -p /tmp/svc
for name in crond dropbear ntpclient openvpn chilli dnsmasq tm_tcp; do
    ln -s /usr/bin/sleep "/tmp/svc/$name"
    "/tmp/svc/$name" infinity &
done

put() { printf '%s\t%s\n' "$1" "$2" >>"$out"; }
field() { sed -n "s/^$2:[[:space:]]*\([0-9]*\).*/\1/p" "$1" | head -n 1; }
uptime_ms() { read -r up _ </proc/uptime; echo "${up%.*}${up#*.}0"; }

sample() {  # sample PREFIX PID
    p=$1 pid=$2
    for k in Rss Pss Private_Dirty Private_Clean Shared_Clean Anonymous; do
        put "$p.$k" "$(field /proc/$pid/smaps_rollup $k)"
    done
    put "$p.fds" "$(ls /proc/$pid/fd | wc -l)"
    put "$p.fd_targets" "$(cd /proc/$pid/fd && for f in *; do printf '%s=%s ' "$f" "$(readlink "$f" | sed 's/:\[[0-9]*\]//')"; done)"
    put "$p.voluntary" "$(field /proc/$pid/status voluntary_ctxt_switches)"
    put "$p.nonvoluntary" "$(field /proc/$pid/status nonvoluntary_ctxt_switches)"
    put "$p.feeds" "$(stat -c %s /zvout/feeds.bin 2>/dev/null || echo 0)"
    put "$p.uptime_ms" "$(uptime_ms)"
}

case $mode in
idle)
    settle=$3 window=$4
    # The programs measured inherit descriptors 0, 1 and 2 only.
    /zv/clean_exec "$daemon" </dev/null >/zvout/daemon.out 2>&1 &
    dpid=$!
    /zv/clean_exec /zv/sleep_floor </dev/null >/zvout/floor.out 2>&1 &
    fpid=$!
    sleep "$settle"
    sample start "$dpid"
    sample floor_start "$fpid"
    sleep "$window"
    sample end "$dpid"
    sample floor_end "$fpid"
    cat /proc/$dpid/smaps >/zvout/daemon.smaps
    cat /proc/$fpid/smaps >/zvout/floor.smaps
    ;;
alloc)
    seconds=$3
    LD_PRELOAD=/zv/malloc_count.so ZV_ALLOC_LOG=/zvout/alloc.log /zv/clean_exec "$daemon" </dev/null >/zvout/daemon.out 2>&1 &
    dpid=$!
    sleep 1
    sample start "$dpid"
    sleep "$seconds"
    sample end "$dpid"
    ;;
*)
    echo "probe.sh: unknown mode $mode" >&2
    exit 2
    ;;
esac
kill -TERM "$dpid"
wait "$dpid" || true
put daemon_exit done
