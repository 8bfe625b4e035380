#!/bin/sh
# Usage: tests/fuzz/run-fuzz.sh [SECONDS]
# Builds every fuzz target of this directory with clang, libFuzzer, ASan and
# UBSan, and runs each for SECONDS (default 60) from its seed corpus. Any
# crash, leak, timeout or sanitizer report fails the run. The seeds in the tree
# stay untouched: the fuzzer grows a copy in the build directory.
# ZV_FUZZ_BUILD_DIR overrides the build directory (default build-fuzz).
set -eu

seconds=${1:-60}
here=$(cd "$(dirname "$0")" && pwd)
source_dir=$(cd "$here/../.." && pwd)
build=${ZV_FUZZ_BUILD_DIR:-$source_dir/build-fuzz}

# clang and libFuzzer's runtime (a package of its own on Debian).
probe=$(mktemp -d)
trap 'rm -rf "$probe"' EXIT
printf 'extern "C" int LLVMFuzzerTestOneInput(const char*, unsigned long) { return 0; }\n' \
    > "$probe/probe.cpp"
if ! clang++ -fsanitize=fuzzer "$probe/probe.cpp" -o "$probe/probe" 2>/dev/null; then
    echo "run-fuzz: installing clang and libFuzzer"
    apt-get update -qq
    DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends \
        clang libclang-rt-dev >/dev/null
fi

targets=""
for source in "$here"/*_fuzz.cpp; do
    targets="$targets $(basename "$source" .cpp)"
done

cmake -S "$source_dir" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
    -DZV_FUZZ=ON -DZV_BUILD_TESTS=OFF -DZV_SANITIZE=OFF >/dev/null
# shellcheck disable=SC2086
cmake --build "$build" -j "$(nproc)" --target $targets

# fuzz NAME: runs one target for its time and reports; exit status 1 on a
# finding. The targets run side by side, as many at a time as there are
# cores, so the stage takes each target's time once, not once per target.
fuzz() {
    name=$1
    seeds="$here/corpus/${name%_fuzz}"
    work="$build/fuzz-corpus/$name"
    artifacts="$build/fuzz-artifacts/$name/"
    log="$build/fuzz-$name.log"
    rm -rf "$work"
    mkdir -p "$work" "$artifacts"
    dict=""
    [ -f "$seeds.dict" ] && dict="-dict=$seeds.dict"
    echo "run-fuzz: $name for $seconds s (log: $log)"
    status=0
    # shellcheck disable=SC2086
    "$build/tests/fuzz/$name" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
        -max_len=8192 -print_final_stats=1 -artifact_prefix="$artifacts" $dict \
        "$work" "$seeds" > "$log" 2>&1 || status=$?
    runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log")
    coverage=$(grep -E '^#[0-9]+.*(DONE|pulse|NEW|REDUCE|INITED)' "$log" | tail -n 1 |
        sed -n 's/.*cov: \([0-9]*\) ft: \([0-9]*\) corp: \([^ ]*\).*/coverage \1 edges, \2 features, corpus \3/p')
    if [ "$status" -eq 0 ]; then
        echo "run-fuzz: $name ok: ${runs:-?} runs, ${coverage:-no coverage figures}, 0 crashes"
    else
        tail -n 40 "$log"
        echo "run-fuzz: $name FAILED (exit $status) after ${runs:-?} runs; artifacts in $artifacts"
        return 1
    fi
}

failed=0
cores=$(nproc)
running=0
pids=""
for name in $targets; do
    if [ "$running" -ge "$cores" ]; then
        for pid in $pids; do wait "$pid" || failed=1; done
        pids=""
        running=0
    fi
    fuzz "$name" &
    pids="$pids $!"
    running=$((running + 1))
done
for pid in $pids; do wait "$pid" || failed=1; done
exit "$failed"
