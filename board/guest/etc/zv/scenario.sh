#!/bin/sh
# Runs the scenario named on the kernel command line (zv.scenario=NAME) and
# reports on the second serial port, one "RESULT key=value..." line at a
# time. The host harness judges the results together with the daemon's
# syslog lines and how the board went down.

WD=/sys/class/watchdog/watchdog0
DAEMON=/usr/sbin/zv_watchd
INIT=/etc/init.d/zv_watchd
LIBC=$(cat /tmp/libc)

res() { echo "RESULT $*" > /dev/ttyS1; }
uptime_s() { cut -d' ' -f1 /proc/uptime; }

# wait_until SECONDS COMMAND...: polls COMMAND every 0.2 s; fails at the deadline.
wait_until() {
    limit=$(( $1 * 5 ))
    shift
    n=0
    while ! "$@" >/dev/null 2>&1; do
        n=$((n + 1))
        [ $n -ge $limit ] && return 1
        sleep 0.2
    done
    return 0
}

wd_state() { cat $WD/state 2>/dev/null || echo none; }
wd_active() { [ "$(wd_state)" = active ]; }

# holds_watchdog PID: does the process have the watchdog device open?
holds_watchdog() {
    for f in /proc/$1/fd/*; do
        [ "$(readlink "$f")" = /dev/watchdog ] && return 0
    done
    return 1
}

start_services() {
    for s in "$@"; do
        /usr/sbin/$s </dev/null >/dev/null 2>&1 &
    done
}

# start_daemon [TAG]: through the firmware's init script, as at boot. The
# daemon is not a child of this script: its exit status is reported by the
# subreaper this script runs under ("RESULT reaped pid=N status=S").
start_daemon() {
    wait_until 10 test -S /dev/log || res fail=no-dev-log
    $INIT start
    res init-start status=$? uptime=$(uptime_s)
    # The script starts the daemon in the background.
    wait_until 10 one_daemon || res fail=daemon-not-started
    DPID=$(pidof zv_watchd)
    res ${1:-daemon-started} pid=$DPID uptime=$(uptime_s)
}

one_daemon() { [ "$(pidof zv_watchd | wc -w)" -eq 1 ]; }

# stop_daemon [TAG]: the init script's stop, which returns once the daemon
# is gone; then the driver's state.
stop_daemon() {
    res stopping pid=$DPID uptime=$(uptime_s)
    $INIT stop
    st=$?
    if kill -0 $DPID 2>/dev/null; then g=no; else g=yes; fi
    res ${1:-daemon-exit} init-status=$st gone=$g state=$(wd_state) uptime=$(uptime_s)
}

alive() { kill -0 $DPID 2>/dev/null || res fail=daemon-died at="$1"; }

# footprint WHO PID: the idle process's memory, from smaps_rollup. The
# board's root is a RAM file system, whose file pages are always dirty: a
# program's text and its libraries count as Private_Dirty here as long as no
# other process maps them. On a firmware's flash root they are clean, and
# what is private and dirty is the anonymous memory (data and bss once
# written, heap, stack), reported as anon_kib.
footprint() {
    set -- "$1" "$2" "$(readlink /proc/$2/exe)"
    kib() { sed -n "s/^$1: *\([0-9]*\) kB/\1/p" /proc/$2/smaps_rollup; }
    res footprint who=$1 libc=$LIBC rss_kib=$(kib Rss $2) pss_kib=$(kib Pss $2) \
        private_dirty_kib=$(kib Private_Dirty $2) anon_kib=$(kib Anonymous $2) size=$(wc -c < "$3") exe=$3
    # Anonymous KiB by mapping (file name, or [heap], [stack], anon).
    res footprint-maps who=$1 $(awk '
        /^[0-9a-f]+-[0-9a-f]+ / { n = (NF >= 6) ? $6 : "anon"; sub(/.*\//, "", n); next }
        /^Anonymous:/ { a[n] += $2 }
        END { for (k in a) if (a[k]) printf "%s=%d ", k, a[k] }' /proc/$2/smaps)
}

# idle_footprint: the daemon's, then that of the floor program linked the
# same way (a program that only sleeps).
idle_footprint() {
    alive before-footprint
    footprint daemon $DPID
    /usr/lib/zv/floor </dev/null >/dev/null 2>&1 &
    fpid=$!
    sleep 1
    footprint floor $fpid
    kill $fpid
}

# arm_checks [TAG]: the driver armed with the daemon's timeout, and how the
# daemon holds the device.
arm_checks() {
    if wait_until 10 wd_active; then
        res ${1:-armed} state=$(wd_state) timeout=$(cat $WD/timeout) uptime=$(uptime_s)
    else
        res fail=not-armed state=$(wd_state)
    fi
    fd=
    for f in /proc/$DPID/fd/*; do
        [ "$(readlink "$f")" = /dev/watchdog ] && fd=${f##*/}
    done
    # fdinfo flags are octal; 02000000 is O_CLOEXEC.
    flags=$(sed -n 's/^flags:[[:space:]]*//p' /proc/$DPID/fdinfo/$fd 2>/dev/null)
    res ${1:-armed}-fd fd=$fd flags=$flags
}

finish() {
    res end uptime=$(uptime_s)
    sync
    poweroff
}

fake_critical_load() {
    echo '16.00 16.00 16.00 2/64 123' > /tmp/loadavg
    mount --bind /tmp/loadavg /proc/loadavg
    res loadavg="$(cat /proc/loadavg)"
}

scenario=$(cat /tmp/scenario)
res scenario-start name=$scenario uptime=$(uptime_s)

case $scenario in
lifecycle)
    # One timeline for the armed daemon: armed and answering; an orderly stop
    # and a start through the init script (disarmed in between, armed again
    # after); crond, missing from the start, restarted by the daemon's action
    # in its third check cycle, without the device; the restarted crond
    # counted as running a cycle later; the idle footprint; the final orderly
    # stop, after which the board must outlive the 30 s timeout.
    start_services dropbear ntpclient
    start_daemon
    arm_checks
    $DAEMON running
    res query status=$?
    sleep 5
    alive before-first-stop
    stop_daemon first-stop
    res between state=$(wd_state) timeout=$(cat $WD/timeout) uptime=$(uptime_s)
    $DAEMON running
    res query-stopped status=$?
    start_daemon daemon-restarted
    arm_checks rearmed
    if wait_until 130 pidof crond; then
        cpid=$(pidof crond)
        if holds_watchdog $cpid; then h=yes; else h=no; fi
        if holds_watchdog $DPID; then d=yes; else d=no; fi
        res service-started pid=$cpid service-holds-watchdog=$h daemon-holds-watchdog=$d uptime=$(uptime_s)
        # One more check cycle: the restarted service must count as running.
        sleep 35
        res service-after-cycle pid=$(pidof crond) uptime=$(uptime_s)
    else
        res fail=service-not-restarted
    fi
    idle_footprint
    alive before-stop
    res stayed-up state=$(wd_state) uptime=$(uptime_s)
    stop_daemon
    sleep 40
    if pidof crond >/dev/null; then s=yes; else s=no; fi
    res after-stop seconds=40 state=$(wd_state) service-running=$s uptime=$(uptime_s)
    finish
    ;;
footprint)
    # Armed and fed past the first check cycle, the idle footprint, and the
    # orderly stop: for a daemon that runs no other scenario.
    start_services crond dropbear ntpclient
    start_daemon
    arm_checks
    sleep 35
    idle_footprint
    res stayed-up state=$(wd_state) uptime=$(uptime_s)
    stop_daemon
    finish
    ;;
critical-load|no-watchdog)
    start_services crond dropbear ntpclient
    fake_critical_load
    [ -e /dev/watchdog ] && res watchdog-device=present || res watchdog-device=absent
    start_daemon
    [ $scenario = critical-load ] && arm_checks
    # The board is expected to reset about 85 s after the start.
    sleep 150
    res fail=no-reset uptime=$(uptime_s)
    finish
    ;;
device-fed)
    # The device alone, fed by the bare feeder every 5 s for 2 minutes, then
    # 'V' and close: the timer stops, and the board must outlive the timeout.
    /usr/libexec/wdfeed 30 5 120 magic > /dev/ttyS1
    res wd-closed status=$? state=$(wd_state) uptime=$(uptime_s)
    sleep 40
    res after-close seconds=40 state=$(wd_state) uptime=$(uptime_s)
    finish
    ;;
device-unfed)
    # Fed for 10 s, then held open and never fed again: the device must
    # reset the board 30 s after the last feed. The board then boots again
    # into this scenario, and the driver's boot status tells the two boots
    # apart.
    bootstatus=$(cat $WD/bootstatus 2>/dev/null || echo none)
    if [ "$bootstatus" = 0 ]; then
        /usr/libexec/wdfeed 30 5 10 hold > /dev/ttyS1
        res fail=wdfeed-returned status=$?
    else
        res after-reset bootstatus=$bootstatus state=$(wd_state) uptime=$(uptime_s)
    fi
    finish
    ;;
excluded)
    start_services crond dropbear ntpclient
    start_daemon
    sleep 5
    if holds_watchdog $DPID; then d=yes; else d=no; fi
    res after-start state=$(wd_state) daemon-holds-watchdog=$d
    stop_daemon
    finish
    ;;
*)
    res fail=unknown-scenario
    finish
    ;;
esac
