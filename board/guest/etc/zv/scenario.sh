#!/bin/sh
# Runs the scenario named on the kernel command line (zv.scenario=NAME) and
# reports on the second serial port, one "RESULT key=value..." line at a
# time. The host harness judges the results together with the daemon's
# syslog lines and how the board went down.

WD=/sys/class/watchdog/watchdog0
DAEMON=/usr/sbin/zv_watchd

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

start_daemon() {
    wait_until 10 test -S /dev/log || res fail=no-dev-log
    $DAEMON &
    DPID=$!
    res daemon-started pid=$DPID uptime=$(uptime_s)
}

# stop_daemon: SIGTERM, then reports the exit status and the driver's state.
stop_daemon() {
    kill -TERM $DPID
    wait $DPID
    res daemon-exit status=$? state=$(wd_state) uptime=$(uptime_s)
}

arm_checks() {
    if wait_until 10 wd_active; then
        res armed state=$(wd_state) timeout=$(cat $WD/timeout) uptime=$(uptime_s)
    else
        res fail=not-armed state=$(wd_state)
    fi
    fd=
    for f in /proc/$DPID/fd/*; do
        [ "$(readlink "$f")" = /dev/watchdog ] && fd=${f##*/}
    done
    # fdinfo flags are octal; 02000000 is O_CLOEXEC.
    flags=$(sed -n 's/^flags:[[:space:]]*//p' /proc/$DPID/fdinfo/$fd 2>/dev/null)
    res watchdog-fd fd=$fd flags=$flags
}

# stay_up SECONDS: the board must stay up this long with the daemon alive.
stay_up() {
    t=0
    while [ $t -lt $1 ]; do
        sleep 5
        t=$((t + 5))
        kill -0 $DPID 2>/dev/null || { res fail=daemon-died after=$t; return 1; }
    done
    res stayed-up seconds=$1 state=$(wd_state) uptime=$(uptime_s)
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
armed)
    start_services crond dropbear ntpclient
    start_daemon
    arm_checks
    $DAEMON running
    res query status=$?
    stay_up 95
    stop_daemon
    finish
    ;;
stop)
    start_services crond dropbear ntpclient
    start_daemon
    arm_checks
    sleep 6
    stop_daemon
    sleep 60
    res stayed-up seconds=60 state=$(wd_state) uptime=$(uptime_s)
    finish
    ;;
stop-after-action)
    # crond is missing: the daemon's restart action starts it through the
    # init script, and it keeps running after the daemon has stopped.
    start_services dropbear ntpclient
    start_daemon
    arm_checks
    if wait_until 130 pidof crond; then
        cpid=$(pidof crond)
        if holds_watchdog $cpid; then h=yes; else h=no; fi
        if holds_watchdog $DPID; then d=yes; else d=no; fi
        res service-started pid=$cpid service-holds-watchdog=$h daemon-holds-watchdog=$d uptime=$(uptime_s)
    else
        res fail=service-not-restarted
    fi
    stop_daemon
    sleep 60
    if pidof crond >/dev/null; then s=yes; else s=no; fi
    res stayed-up seconds=60 state=$(wd_state) service-running=$s uptime=$(uptime_s)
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
service-restart)
    start_services dropbear ntpclient
    start_daemon
    arm_checks
    if wait_until 130 pidof crond; then
        cpid=$(pidof crond)
        res service-started pid=$cpid uptime=$(uptime_s)
        # One more check cycle: the restarted service must count as running.
        sleep 35
        res service-after-cycle pid=$(pidof crond) uptime=$(uptime_s)
    else
        res fail=service-not-restarted
    fi
    stop_daemon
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
