#!/bin/bash
# The long hardening runs, beyond CI's budget. Each part runs the real daemon
# in the bubblewrap sandbox (tests/hardening), or the fuzz targets:
#
#   soak      10,000 check cycles on the 100 ms build (about 100 minutes)
#   stop      5,000 termination signals at random moments (4 ms build)
#   storm     5,000 children ending within one pause
#   valgrind  2,000 check cycles under memcheck
#   fuzz      10 million executions in total of the configuration fuzzer and
#             the load/route fuzzer, under ASan and UBSan
#   sanitize  unit, system and hardening tests with ASan and UBSan builds
#
# Usage: scripts/hardening-long.sh [PART...]   (default: all, in that order)
# Ends with "hardening-long: N passed, N failed"; exit status 1 if any failed.
#
# Sizes: ZV_LONG_SOAK_CYCLES, ZV_LONG_SOAK_BUILD (fast: 100 ms tick, the
# default; soak: 4 ms), ZV_LONG_STOP_RUNS, ZV_LONG_STORM_CHILDREN,
# ZV_LONG_VALGRIND_CYCLES, ZV_LONG_FUZZ_RUNS (total over both targets).
# ZV_FUZZ_MERGE=1 merges what the fuzzers found into tests/fuzz/corpus/<name>/
# (minimised) for committing. Build directories: ZV_HARD_BUILD (build-hard),
# ZV_HARD_ASAN_BUILD (build-hard-asan), ZV_HARD_FUZZ_BUILD (build-hard-fuzz).
# Logs: <build>/hardening-long/<part>.log
set -uo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
[ $# -gt 0 ] || set -- soak stop storm valgrind fuzz sanitize
jobs=${ZV_JOBS:-2}
build=${ZV_HARD_BUILD:-$root/build-hard}
asan_build=${ZV_HARD_ASAN_BUILD:-$root/build-hard-asan}
fuzz_build=${ZV_HARD_FUZZ_BUILD:-$root/build-hard-fuzz}
logs=$build/hardening-long
mkdir -p "$logs"

passed=0
failed=0
part() {
    local name=$1 start=$SECONDS
    shift
    echo "=== $name (log: $logs/$name.log)"
    if "$@" > "$logs/$name.log" 2>&1; then
        passed=$((passed + 1))
        echo "=== $name passed ($((SECONDS - start)) s)"
    else
        failed=$((failed + 1))
        echo "=== $name FAILED ($((SECONDS - start)) s)"
    fi
    # The figures each run prints.
    grep -oE '(soak|stop|storm|valgrind|hostile|fuzz): .*' "$logs/$name.log"
}

build_tree() {
    cmake -S "$root" -B "$build" >/dev/null && cmake --build "$build" -j"$jobs" >/dev/null
}

# scenario MODULE [VAR=VALUE...]: one hardening scenario against $build.
scenario() {
    local module=$1
    shift
    env -C "$root/tests/hardening" PYTHONDONTWRITEBYTECODE=1 \
        ZV_FIXTURE="$build/tests/system/fixture_proc" \
        ZV_HARDENING_HELPER="$build/tests/hardening/hardening_helper" \
        ZV_DAEMON="$build/zv_watchd" ZV_DAEMON_FAST="$build/fast/zv_watchd" \
        ZV_DAEMON_SOAK="$build/soak/zv_watchd" "$@" \
        python3 "$root/tests/system/run_scenarios.py" --label hardening "$module"
}

# fuzz_target NAME RUNS: NAME under libFuzzer, ASan and UBSan for RUNS
# executions, from the committed seeds plus what earlier runs found.
fuzz_target() {
    local name=$1 runs=$2 seeds="$root/tests/fuzz/corpus/${1%_fuzz}"
    local work="$fuzz_build/corpus/$name" dict=""
    mkdir -p "$work" "$fuzz_build/artifacts/$name"
    [ -f "$seeds.dict" ] && dict="-dict=$seeds.dict"
    # shellcheck disable=SC2086
    "$fuzz_build/tests/fuzz/$name" -runs="$runs" -timeout=10 -rss_limit_mb=2048 -max_len=8192 \
        -print_final_stats=1 -artifact_prefix="$fuzz_build/artifacts/$name/" $dict \
        "$work" "$seeds" > "$fuzz_build/$name.log" 2>&1
    local status=$?
    local done_runs
    done_runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$fuzz_build/$name.log")
    echo "fuzz: $name: ${done_runs:-?} executions, status $status, corpus $(ls "$work" | wc -l) inputs"
    if [ $status -eq 0 ] && [ "${ZV_FUZZ_MERGE:-0}" = 1 ]; then
        "$fuzz_build/tests/fuzz/$name" -merge=1 "$seeds" "$work" > "$fuzz_build/$name-merge.log" 2>&1 ||
            status=1
        echo "fuzz: $name: merged into tests/fuzz/corpus/${name%_fuzz}: $(ls "$seeds" | wc -l) inputs"
    fi
    return $status
}

fuzz_all() {
    command -v clang++ >/dev/null || { echo "clang++ is needed (tests/fuzz/run-fuzz.sh installs it)"; return 1; }
    cmake -S "$root" -B "$fuzz_build" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
        -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
        -DZV_FUZZ=ON -DZV_BUILD_TESTS=OFF -DZV_SANITIZE=OFF >/dev/null || return 1
    cmake --build "$fuzz_build" -j"$jobs" --target config_fuzz load_route_fuzz || return 1
    local total=${ZV_LONG_FUZZ_RUNS:-10000000} status=0
    fuzz_target config_fuzz $((total / 2)) || status=1
    fuzz_target load_route_fuzz $((total - total / 2)) || status=1
    return $status
}

sanitized() {
    cmake -S "$root" -B "$asan_build" -DZV_SANITIZE=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null &&
        cmake --build "$asan_build" -j"$jobs" >/dev/null &&
        (cd "$asan_build" && ctest -j"$jobs" --output-on-failure --timeout 1200)
}

build_tree || { echo "the build failed"; exit 1; }
for p in "$@"; do
    case $p in
        soak) part soak scenario test_soak ZV_SOAK_BUILD="${ZV_LONG_SOAK_BUILD:-fast}" \
                  ZV_SOAK_CYCLES="${ZV_LONG_SOAK_CYCLES:-10000}" ;;
        stop) part stop scenario test_stop ZV_STOP_RUNS="${ZV_LONG_STOP_RUNS:-5000}" ;;
        storm) part storm scenario test_storm ZV_STORM_CHILDREN="${ZV_LONG_STORM_CHILDREN:-5000}" ;;
        valgrind) part valgrind scenario test_valgrind \
                      ZV_VALGRIND_CYCLES="${ZV_LONG_VALGRIND_CYCLES:-2000}" ;;
        fuzz) part fuzz fuzz_all ;;
        sanitize) part sanitize sanitized ;;
        *) echo "unknown part: $p"; exit 2 ;;
    esac
done
echo "hardening-long: $passed passed, $failed failed"
[ $failed -eq 0 ]
