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
#             of both byte orders (the big-endian one on the emulator's
#             hardware watchdog), the emulated router's tour beside the
#             big-endian board's guests, and the router hung on purpose
#             (the quick fault campaign)
#
# Usage: scripts/test.sh [STAGE...]   (default: all stages, in this order)
# Every step prints its duration; the end prints a table of the stage and step
# times and "stages: N passed, N failed"; exit status 1 if any failed.
set -uo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
[ $# -gt 0 ] || set -- build matrix sanitize fuzz board
jobs=${ZV_JOBS:-2}

passed=0
failed=0
failed_names=()
times=()      # "stage|step|seconds|result"

# step STAGE NAME COMMAND...: runs one step and prints its duration.
step() {
    local stage=$1 name=$2 start=$SECONDS rc
    shift 2
    echo "--- $stage: $name"
    "$@"
    rc=$?
    local took=$((SECONDS - start))
    echo "--- $stage: $name $([ $rc -eq 0 ] && echo done || echo FAILED) ($(fmt $took))"
    times+=("$stage|$name|$took|$([ $rc -eq 0 ] && echo ok || echo FAILED)")
    return $rc
}

fmt() { printf '%d min %02d s' $(($1 / 60)) $(($1 % 60)); }

stage() {
    local name=$1 start=$SECONDS
    shift
    echo "=== stage $name"
    if "$@"; then
        passed=$((passed + 1))
        echo "=== stage $name passed ($(fmt $((SECONDS - start))))"
        times+=("$name|(stage)|$((SECONDS - start))|passed")
    else
        failed=$((failed + 1))
        failed_names+=("$name")
        echo "=== stage $name FAILED ($(fmt $((SECONDS - start))))"
        times+=("$name|(stage)|$((SECONDS - start))|FAILED")
    fi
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

matrix() {
    if [ -x "$root/scripts/build-matrix.sh" ]; then
        step matrix build-matrix "$root/scripts/build-matrix.sh"
    else
        echo "no scripts/build-matrix.sh: nothing to do"
    fi
}

step setup setup "$root/scripts/setup.sh" || { echo "setup failed"; exit 1; }

for s in "$@"; do
    case $s in
        build) stage build configure_and_test build "$root/build" "" ;;
        matrix) stage matrix matrix ;;
        sanitize) stage sanitize configure_and_test sanitize "$root/build-asan" "unit|sanitize" \
                      -DZV_SANITIZE=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo ;;
        fuzz) stage fuzz step fuzz run-fuzz "$root/tests/fuzz/run-fuzz.sh" "${ZV_FUZZ_SECONDS:-60}" ;;
        board) stage board step board run-all "$root/board/run-all.sh" unit demo system board board-be router faults ;;
        *) echo "unknown stage: $s"; exit 2 ;;
    esac
done

echo
echo "| stage | step | time | result |"
echo "|---|---|---|---|"
for t in "${times[@]}"; do
    IFS='|' read -r st sp secs res <<<"$t"
    echo "| $st | $sp | $(fmt "$secs") | $res |"
done
echo
[ $failed -eq 0 ] || echo "failed stages: ${failed_names[*]}"
echo "stages: $passed passed, $failed failed"
[ $failed -eq 0 ]
