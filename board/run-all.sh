#!/bin/bash
# Everything that runs the daemon as it will live on the router, for CI and
# developers alike (root on Debian 12; prerequisites are installed when
# missing, the kernel and busybox packages are downloaded, never installed):
#
#   unit    cross builds for mips and mipsel (release flags, -Werror) and their
#           unit tests under qemu-user                       (~1.5 min)
#   demo    the big-endian daemon in a bwrap sandbox through a private
#           binfmt_misc registration                         (~15 s)
#   system  the sandbox system tests against the big-endian daemon, through
#           the same registration (board/mips-system-tests.sh). Given
#           together with board, they run beside the little-endian board's
#           guests and are collected after them.
#   board   the little-endian Malta board (mipsel: a router-sized kernel
#           and busybox built from Debian's sources, cached in
#           /var/cache/zv_watchd/board; a few minutes of 2 cores when the
#           cache is cold) with the uClibc-ng daemon, dynamically linked, in
#           every scenario, the static one in the footprint one; the
#           i6300ESB as its watchdog and the device scenarios  (~6 min warm)
#   board-be the big-endian Malta board, built the same way, with the
#           uClibc-ng daemon in every scenario and the musl daemon in the
#           lifecycle and critical-load ones                 (~7 min warm)
#   router  the emulated big-endian router (scripts/router.sh --tour
#           --quick): dropbear, dnsmasq and crond killed together, each back
#           to a real client (ssh, a DNS query) by the daemon; the watchdog
#           armed throughout and disarmed by the init script's stop
#                                                            (~2-3 min warm)
#           Given together with board-be, the tour runs beside the
#           big-endian board's guests, started once that image is built;
#           the router step then waits for it and reports.
#   faults  the big-endian router hung on purpose (scripts/router.sh
#           --faults --quick): the daemon killed, a kernel panic, a hard
#           lockup with interrupts off, and a healthy heavy load; the
#           hardware watchdog resets it each time and it serves ssh and DNS
#           again                                            (~4 min warm)
#           Given with board-be, it runs after the tour, beside the
#           big-endian board's guests, as the tour does.
#   soak    the big-endian router through 10 minutes of faults drawn at
#           random (scripts/router.sh --soak 10m, docs/soak.md), its seed
#           taken from the commit checked out, so that a run replays per
#           commit (ZV_SOAK_DURATION, ZV_SOAK_SEED override both)
#                                                            (~11 min warm)
#           Given with board-be, it runs after the fault campaign, beside
#           the big-endian board's guests.
#   router-le, faults-le
#           the same on the little-endian router (--arch mipsel); given with
#           board, beside the little-endian board's guests. The big-endian
#           router's runs start only once these are over, so that no more
#           than one router runs beside a board's two guests.
#
# The boards and the routers run the emulator built by board/lib.sh (zv_qemu:
# Debian's qemu with the i6300ESB mend, cached; about 4 minutes of 2 cores
# the first time), first on PATH from the first guest step on. On both byte
# orders the watchdog is that i6300ESB (softdog is the second device).
#
# The board images build their daemons unless ZV_BOARD_DAEMON_<ARCH>_<LIBC>
# (e.g. ZV_BOARD_DAEMON_MIPS_UCLIBC, ZV_BOARD_DAEMON_MIPS_MUSL) name ones
# another step of the run built already (the dynamic production build for
# that C library and byte order): then only the floor programs are built.
#
# Usage: board/run-all.sh [STEP...]     (default: unit demo board)
#        board/run-all.sh board-be router (the big-endian board with the
#        router tour beside it, as CI runs them)
#        board/run-all.sh board router-le faults-le (the little-endian
#        board with its router's tour and fault campaign beside it)
# Ends with "board steps: N passed, N failed"; exit status 1 if any failed.
set -uo pipefail
BOARD_DIR=$(cd "$(dirname "$0")" && pwd)
WORK=${ZV_BOARD_WORK:-$BOARD_DIR/work}
[ $# -gt 0 ] || set -- unit demo board

passed=0
failed=0
table=()

# The emulator every guest of this run uses: Debian's qemu with the project's
# mend of the i6300ESB watchdog (board/lib.sh, zv_qemu), built once and
# cached, first on PATH from here on.
ensure_qemu() {
    (. "$BOARD_DIR/lib.sh" && zv_qemu) || return 1
    . "$BOARD_DIR/lib.sh"
    zv_qemu
    echo "emulator: $ZV_QEMU_DESC ($ZV_QEMU_BIN)"
}
step() {
    local name=$1 start=$SECONDS
    shift
    echo "=== board step: $name"
    if "$@"; then
        passed=$((passed + 1))
        echo "=== board step $name passed ($((SECONDS - start)) s)"
        table+=("$(printf '%-26s %5d s  passed' "$name" $((SECONDS - start)))")
    else
        failed=$((failed + 1))
        echo "=== board step $name FAILED ($((SECONDS - start)) s)"
        table+=("$(printf '%-26s %5d s  FAILED' "$name" $((SECONDS - start)))")
        return 1
    fi
}

# The soak's seed: the commit's first 8 hex digits, so that a run is
# replayed by the same commit and differs from commit to commit.
soak_seed() {
    local head
    if [ -n "${ZV_SOAK_SEED:-}" ]; then
        echo "$ZV_SOAK_SEED"
    elif head=$(git -C "$BOARD_DIR/.." rev-parse HEAD 2>/dev/null); then
        echo $((16#${head:0:8}))
    else
        echo 1
    fi
}
soak_run() {
    "$BOARD_DIR/../scripts/router.sh" --arch "$1" --soak "${ZV_SOAK_DURATION:-10m}" --seed "$(soak_seed)"
}

# router_beside ARCH NAME...: the router's runs (tour, faults, soak) that go
# beside a board's guests: one after the other, in the background, after
# the other byte order's runs if those are still going; each leaves its
# output in $WORK/router-ARCH-NAME.log and its exit status in .rc.
declare -A router_pid=()
router_beside() {
    local arch=$1 name before=${router_pid[*]:-}
    shift
    for name in "$@"; do
        rm -f "$WORK/router-$arch-$name.rc"
    done
    (
        for pid in $before; do
            while kill -0 "$pid" 2>/dev/null; do sleep 2; done
        done
        for name in "$@"; do
            case $name in
            tour) "$BOARD_DIR/../scripts/router.sh" --arch "$arch" --tour --quick ;;
            faults) "$BOARD_DIR/../scripts/router.sh" --arch "$arch" --faults --quick ;;
            soak) soak_run "$arch" ;;
            esac >"$WORK/router-$arch-$name.log" 2>&1
            echo $? >"$WORK/router-$arch-$name.rc"
        done
    ) &
    router_pid[$arch]=$!
}

# The system tests, given together with the little-endian board: they run in
# the background beside that board's guests (the tests mostly wait on the
# daemon's ticks, the guests on theirs) and are collected before the
# big-endian board, whose image takes their daemon.
system_beside() {
    rm -f "$WORK/system-mips.rc"
    ( "$BOARD_DIR/mips-system-tests.sh" >"$WORK/system-mips.log" 2>&1
      echo $? >"$WORK/system-mips.rc" ) &
    system_pid=$!
}

wait_system() { wait_beside "$WORK/system-mips" "$system_pid"; }

# wait_beside BASE PID: waits for a run in the background that leaves its
# output in BASE.log and its exit status in BASE.rc (or for PID to end
# without one), shows the output and returns the status.
wait_beside() {
    while [ ! -f "$1.rc" ] && kill -0 "$2" 2>/dev/null; do
        sleep 2
    done
    cat "$1.log"
    return "$(cat "$1.rc" 2>/dev/null || echo 1)"
}

# wait_router ARCH NAME: waits for that run of router_beside, shows its output.
wait_router() { wait_beside "$WORK/router-$1-$2" "${router_pid[$1]}"; }

# router_step ARCH NAME STEP-NAME: the router's run, from beside a board
# when one started it, else here.
router_step() {
    local arch=$1 name=$2 what=$3 opt
    case $name in tour) opt=--tour ;; faults) opt=--faults ;; esac
    if [ -n "${router_pid[$arch]:-}" ]; then
        step "$what (beside its board)" wait_router "$arch" "$name"
    elif [ "$name" = soak ]; then
        step "$what" soak_run "$arch"
    else
        step "$what" "$BOARD_DIR/../scripts/router.sh" --arch "$arch" "$opt" --quick
    fi
}

for s in "$@"; do
    case $s in
    unit)
        step "unit tests mips" "$BOARD_DIR/cross-unit-tests.sh" mips
        step "unit tests mipsel" "$BOARD_DIR/cross-unit-tests.sh" mipsel
        ;;
    demo) step "binfmt demo" "$BOARD_DIR/binfmt-sandbox.sh" --demo ;;
    system)
        if [[ " $* " == *" board "* ]]; then
            mkdir -p "$WORK"
            system_beside
        else
            step "system tests mips" "$BOARD_DIR/mips-system-tests.sh" && system_ran=1
        fi
        ;;
    board|board-be|router|faults|soak|router-le|faults-le)
        [ -n "${qemu_ready:-}" ] || step "emulator" ensure_qemu || continue
        qemu_ready=1
        ;;&
    board|board-be)
        # Once per run, before the first image takes its products from the cache.
        [ -n "${cache_checked:-}" ] || step "board cache self-test" "$BOARD_DIR/cache-selftest.sh"
        cache_checked=1
        ;;&
    board)
        if step "board image mipsel" "$BOARD_DIR/build-image.sh" --arch mipsel; then
            # The little-endian router shares the kernel and busybox just
            # built or found; it is a third guest beside the board's two.
            beside=()
            [[ " $* " != *" router-le "* ]] || beside+=(tour)
            [[ " $* " != *" faults-le "* ]] || beside+=(faults)
            [ ${#beside[@]} -eq 0 ] || router_beside mipsel "${beside[@]}"
            step "board scenarios mipsel" python3 "$BOARD_DIR/harness.py" --arch mipsel --jobs 2
        fi
        if [ -n "${system_pid:-}" ]; then
            system_waited=1
            step "system tests mips (beside mipsel)" wait_system && system_ran=1
        fi
        ;;
    board-be)
        # The system tests' big-endian daemon (uClibc-ng, or musl with
        # ZV_MIPS_LIBC=musl) is the board's: the same toolchain file, root
        # and release flags, dynamically linked.
        sys_libc=${ZV_MIPS_LIBC:-uclibc}
        var=ZV_BOARD_DAEMON_MIPS_${sys_libc^^}
        if [ -z "${!var:-}" ]; then
            if [ -n "${ZV_MIPS_DAEMON:-}" ]; then
                export "$var=$ZV_MIPS_DAEMON"
            elif [ -n "${system_ran:-}" ] && [ -f "$WORK/build-mips-$sys_libc/zv_watchd" ]; then
                export "$var=$WORK/build-mips-$sys_libc/zv_watchd"
            fi
        fi
        if step "board image mips" "$BOARD_DIR/build-image.sh" --arch mips; then
            # The router shares the kernel and busybox just built or found;
            # it is a third guest beside the board's two.
            beside=()
            [[ " $* " != *" router "* ]] || beside+=(tour)
            [[ " $* " != *" faults "* ]] || beside+=(faults)
            [[ " $* " != *" soak "* ]] || beside+=(soak)
            [ ${#beside[@]} -eq 0 ] || router_beside mips "${beside[@]}"
            step "board scenarios mips" python3 "$BOARD_DIR/harness.py" --arch mips --jobs 2
        fi
        ;;
    router) router_step mips tour "router tour mips" ;;
    faults) router_step mips faults "router faults mips, quick" ;;
    soak) router_step mips soak "router soak mips" ;;
    router-le) router_step mipsel tour "router tour mipsel" ;;
    faults-le) router_step mipsel faults "router faults mipsel, quick" ;;
    *) echo "unknown step $s (unit demo system board board-be router faults soak router-le faults-le)" >&2; exit 2 ;;
    esac
done
# The system tests started beside a board step that did not come to them.
if [ -n "${system_pid:-}" ] && [ -z "${system_waited:-}" ]; then
    step "system tests mips" wait_system
fi
echo
for row in "${table[@]}"; do echo "$row"; done
printf '%-26s %5d s\n' "board steps" "$SECONDS"
echo "board steps: $passed passed, $failed failed"
[ $failed -eq 0 ]
