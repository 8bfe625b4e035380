#!/bin/bash
# The whole test suite, for a fresh Debian 12 machine (as root) and for CI:
#
#   build     release build (-Werror), unit + system + hardening tests (ctest)
#   sanitize  the same tests with everything built with ASan and UBSan
#   fuzz      every libFuzzer target for a bounded time, under ASan and UBSan
#   board     MIPS cross builds and their unit tests under qemu-user, the
#             system tests with the big-endian daemon, and the emulated boards
#             of both byte orders
#
# Usage: scripts/test.sh [STAGE...]   (default: all stages, in this order)
# Ends with "stages: N passed, N failed"; exit status 1 if any failed.
set -uo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
[ $# -gt 0 ] || set -- build sanitize fuzz board
jobs=${ZV_JOBS:-2}

"$root/scripts/setup.sh" || { echo "setup failed"; exit 1; }

passed=0
failed=0
failed_names=()
stage() {
    local name=$1 start=$SECONDS
    shift
    echo "=== stage $name"
    if "$@"; then
        passed=$((passed + 1))
        echo "=== stage $name passed ($((SECONDS - start)) s)"
    else
        failed=$((failed + 1))
        failed_names+=("$name")
        echo "=== stage $name FAILED ($((SECONDS - start)) s)"
    fi
}

# configure_and_test BUILD_DIR [CMAKE OPTIONS...]
configure_and_test() {
    local dir=$1
    shift
    cmake -S "$root" -B "$dir" "$@" >/dev/null &&
        cmake --build "$dir" -j"$jobs" &&
        (cd "$dir" && ctest -j"$jobs" --output-on-failure --timeout 1200)
}

for s in "$@"; do
    case $s in
        build) stage build configure_and_test "$root/build" ;;
        sanitize) stage sanitize configure_and_test "$root/build-asan" -DZV_SANITIZE=ON \
                      -DCMAKE_BUILD_TYPE=RelWithDebInfo ;;
        fuzz) stage fuzz "$root/tests/fuzz/run-fuzz.sh" "${ZV_FUZZ_SECONDS:-60}" ;;
        board) stage board "$root/board/run-all.sh" unit demo system board board-be ;;
        *) echo "unknown stage: $s"; exit 2 ;;
    esac
done

[ $failed -eq 0 ] || echo "failed stages: ${failed_names[*]}"
echo "stages: $passed passed, $failed failed"
[ $failed -eq 0 ]
