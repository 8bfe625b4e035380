#!/bin/bash
# The whole test suite, for a fresh Debian 12 machine (as root) and for CI:
#
#   build     release build (-Werror), unit + system + hardening tests (ctest)
#   matrix    the C-library build matrix (scripts/build-matrix.sh), when present
#   sanitize  everything built with ASan and UBSan; the unit tests and the
#             scenario groups labelled "sanitize" (those that take the daemon's
#             memory along other paths: start-up, logger, children, reloads,
#             hostile inputs, storms, the soak and the stops)
#   fuzz      every libFuzzer target for a bounded time, under ASan and UBSan
#   board     MIPS cross builds and their unit tests under qemu-user, the
#             system tests with the big-endian daemon, the emulated boards
#             of both byte orders on the emulator's hardware watchdog, and
#             the emulated router of each byte order: the quick tour and the
#             router hung on purpose (the quick fault campaign); the
#             big-endian router also through 10 minutes of random faults
#             (the soak, seeded by the commit)
#
# Usage: scripts/test.sh [STAGE...]   (default: build sanitize fuzz board matrix)
#
# When the matrix or board stage is to run, the products they take from the
# cache (C-library roots, the emulator, the kernels, busybox, the routers'
# services; scripts/prebuild.sh) start building at once, at a lower
# priority, beside the stages before them; a stage that needs a product
# still being built waits for it. When the board stage is to run, the
# routers' runs start at once too, in the background (one router of each
# byte order, each run after the other), and the board stage collects them
# after the boards' guests. Every step prints its duration; the end prints
# a table of the stage and step times, wall and CPU (the background builds
# and the routers have rows of their own), the whole run's wall and CPU
# time, and "stages: N passed, N failed"; exit status 1 if any failed.
set -uo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
[ $# -gt 0 ] || set -- build sanitize fuzz board matrix
jobs=${ZV_JOBS:-2}

passed=0
failed=0
failed_names=()
times=()      # "stage|step|seconds|cpu seconds|result"
tck=$(getconf CLK_TCK)

# The CPU time (user and system, whole seconds) of every child of this
# script that has ended: a step's CPU time is the difference across it. The
# background builds are not children of this script (they are started
# detached), so their time is theirs alone.
cpu_now() {
    local f
    read -ra f < /proc/$$/stat
    echo $(((f[15] + f[16]) / tck))
}

# step STAGE NAME COMMAND...: runs one step and prints its duration.
step() {
    local stage=$1 name=$2 start=$SECONDS cpu0 rc
    shift 2
    cpu0=$(cpu_now)
    echo "--- $stage: $name"
    "$@"
    rc=$?
    local took=$((SECONDS - start)) cpu=$(($(cpu_now) - cpu0))
    echo "--- $stage: $name $([ $rc -eq 0 ] && echo done || echo FAILED) ($(fmt $took), CPU $(fmt $cpu))"
    times+=("$stage|$name|$took|$cpu|$([ $rc -eq 0 ] && echo ok || echo FAILED)")
    return $rc
}

fmt() { printf '%d min %02d s' $(($1 / 60)) $(($1 % 60)); }

stage() {
    local name=$1 start=$SECONDS cpu0 result
    cpu0=$(cpu_now)
    shift
    echo "=== stage $name"
    if "$@"; then
        passed=$((passed + 1))
        result=passed
    else
        failed=$((failed + 1))
        failed_names+=("$name")
        result=FAILED
    fi
    local took=$((SECONDS - start)) cpu=$(($(cpu_now) - cpu0))
    echo "=== stage $name $result ($(fmt $took), CPU $(fmt $cpu))"
    times+=("$name|(stage)|$took|$cpu|$result")
}

# The background builds (scripts/prebuild.sh), started detached so that
# they go on beside the stages; their summary file gets its last line,
# "(all)|...", when they are done.
prebuild_summary=
start_prebuild() {
    local work=${ZV_BOARD_WORK:-$root/board/work}
    mkdir -p "$work"
    prebuild_summary=$work/prebuild.summary
    rm -f "$prebuild_summary"
    echo "--- background builds: scripts/prebuild.sh (log: $work/prebuild.log)"
    setsid -f nice -n 10 "$root/scripts/prebuild.sh" "$prebuild_summary" >"$work/prebuild.log" 2>&1 </dev/null
}

# The emulated routers' runs (board/run-all.sh: the quick tour and the quick
# fault campaign of each byte order, and the big-endian router's soak),
# started detached like the background builds as soon as the machine is set
# up: they mostly wait on real time, so they go on beside the build,
# sanitize and fuzz stages and the boards' guests. Each takes its products
# from the cache (waiting for the background builds) and leaves its output
# in WORK/routers-ARCH.log and "STATUS|WALL_S|CPU_S" in WORK/routers-ARCH.done.
routers=()
routers_cpu=0
start_routers() {
    local work=${ZV_BOARD_WORK:-$root/board/work} arch steps
    mkdir -p "$work"
    for arch in mips mipsel; do
        case $arch in
            mips) steps="router faults soak" ;;
            mipsel) steps="router-le faults-le" ;;
        esac
        rm -f "$work/routers-$arch.done"
        echo "--- background: the $arch router, board/run-all.sh $steps (log: $work/routers-$arch.log)"
        setsid -f bash -c 'start=$SECONDS
            "$1" $2 >"$3.log" 2>&1
            rc=$?
            read -ra f < /proc/$$/stat
            echo "$rc|$((SECONDS - start))|$(((f[15] + f[16]) / $(getconf CLK_TCK)))" >"$3.done"' \
            _ "$root/board/run-all.sh" "$steps" "$work/routers-$arch" </dev/null >/dev/null 2>&1
        routers+=("$arch")
    done
}

# finish_router ARCH: waits for that router's runs, shows their output and
# returns their status; their time goes into the table as a background row.
finish_router() {
    local base=${ZV_BOARD_WORK:-$root/board/work}/routers-$1 rc secs cpu
    until [ -f "$base.done" ]; do
        pgrep -f "$base" >/dev/null || break
        sleep 5
    done
    cat "$base.log" 2>/dev/null
    IFS='|' read -r rc secs cpu < "$base.done" 2>/dev/null || { echo "the $1 router's runs left no status"; return 1; }
    times+=("background|router $1|$secs|$cpu|$([ "$rc" -eq 0 ] && echo ok || echo FAILED)")
    routers_cpu=$((routers_cpu + cpu))
    return "$rc"
}

board_stage() {
    local rc=0 arch
    step board run-all "$root/board/run-all.sh" unit demo system board board-be || rc=1
    for arch in "${routers[@]}"; do
        step board "router $arch" finish_router "$arch" || rc=1
    done
    return $rc
}

finish_prebuild() {
    [ -n "$prebuild_summary" ] || return 0
    local waited=$SECONDS
    until grep -q '^(all)|' "$prebuild_summary" 2>/dev/null; do
        # A prebuild that died leaves no last line: give up once nothing of it runs.
        pgrep -f "$root/scripts/prebuild.sh" >/dev/null || break
        sleep 5
    done
    [ $((SECONDS - waited)) -lt 5 ] || echo "--- waited $(fmt $((SECONDS - waited))) for the background builds"
    cat "${prebuild_summary%.summary}.log" 2>/dev/null
    local name secs cpu res
    while IFS='|' read -r name secs cpu res; do
        times+=("background|$name|$secs|$cpu|$res")
        [ "$name" != "(all)" ] || prebuild_cpu=$cpu
    done < "$prebuild_summary"
}

# configure_and_test STAGE BUILD_DIR LABELS [CMAKE OPTIONS...]: LABELS is a
# ctest label regex ("" for every test).
configure_and_test() {
    local stage=$1 dir=$2 labels=$3
    shift 3
    local select=()
    [ -z "$labels" ] || select=(-L "$labels")
    step "$stage" configure configure "$dir" "$@" &&
        step "$stage" compile cmake --build "$dir" -j"$jobs" &&
        step "$stage" ctest bash -c 'cd "$1" && shift && ctest "$@"' _ "$dir" -j"$jobs" \
            --output-on-failure --timeout 1200 "${select[@]}"
}

configure() {
    local dir=$1
    shift
    cmake -S "$root" -B "$dir" "$@" >/dev/null
}

build_stage() {
    step build links "$root/scripts/check-links.sh" &&
        configure_and_test build "$root/build" ""
}

matrix() {
    if [ -x "$root/scripts/build-matrix.sh" ]; then
        step matrix build-matrix "$root/scripts/build-matrix.sh"
    else
        echo "no scripts/build-matrix.sh: nothing to do"
    fi
}

step setup setup "$root/scripts/setup.sh" || { echo "setup failed"; exit 1; }
case " $* " in *" matrix "*|*" board "*) start_prebuild ;; esac
case " $* " in *" board "*) start_routers ;; esac

for s in "$@"; do
    case $s in
        build) stage build build_stage ;;
        matrix) stage matrix matrix ;;
        sanitize) stage sanitize configure_and_test sanitize "$root/build-asan" "unit|sanitize" \
                      -DZV_SANITIZE=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo ;;
        fuzz) stage fuzz step fuzz run-fuzz "$root/tests/fuzz/run-fuzz.sh" "${ZV_FUZZ_SECONDS:-60}" ;;
        board) stage board board_stage ;;
        *) echo "unknown stage: $s"; exit 2 ;;
    esac
done

prebuild_cpu=0
finish_prebuild
cpu_all=$(($(cpu_now) + prebuild_cpu + routers_cpu))
echo
echo "| stage | step | wall | CPU | result |"
echo "|---|---|---|---|---|"
for t in "${times[@]}"; do
    IFS='|' read -r st sp secs cpu res <<<"$t"
    echo "| $st | $sp | $(fmt "$secs") | $(fmt "$cpu") | $res |"
done
echo
busy=$((cpu_all * 100 / (SECONDS > 0 ? SECONDS : 1)))
echo "whole run: $(fmt $SECONDS) wall, $(fmt $cpu_all) CPU ($((busy / 100)).$(printf %02d $((busy % 100))) cores busy on average of $(nproc))"
[ $failed -eq 0 ] || echo "failed stages: ${failed_names[*]}"
echo "stages: $passed passed, $failed failed"
[ $failed -eq 0 ]
