#!/bin/bash
# Checks the board's product cache (zv_cached in lib.sh) with a builder that
# only writes a file, in a temporary cache directory: a product is built
# once per key, a new key builds a new product and drops the old one, a
# failed build leaves nothing behind and the next run builds again, and two
# runs at once build once. Takes a second; touches nothing outside its
# temporary directory.
#
# Usage: board/cache-selftest.sh
set -euo pipefail
. "$(dirname "$0")/lib.sh"

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
export ZV_BOARD_CACHE=$tmp/cache
builds=$tmp/builds

fails=0
check() {
    local what=$1
    shift
    if "$@"; then echo "ok    $what"; else echo "FAIL  $what"; fails=$((fails + 1)); fi
}

counting_builder() {
    echo x >> "$builds"
    sleep "${BUILD_SECONDS:-0}"
    echo product > "$1/product"
}
failing_builder() {
    echo partial > "$1/product"
    zv_die "this build fails"
}
n_builds() { [ -f "$builds" ] && wc -l < "$builds" || echo 0; }
entries() { find "$ZV_BOARD_CACHE" -mindepth 1 -maxdepth 1 -name "$1" | wc -l; }

# In a subshell each, as build-image.sh uses them: zv_die ends only that run.
(zv_cached thing "key one" counting_builder; cat "$ZV_CACHED/product") > "$tmp/out1" 2>/dev/null
check "first run builds" [ "$(n_builds)" = 1 ]
check "the product is there" grep -qx product "$tmp/out1"
(zv_cached thing "key one" counting_builder) 2>/dev/null
check "same key: no second build" [ "$(n_builds)" = 1 ]
(zv_cached thing "key two" counting_builder; echo "$ZV_CACHED" > "$tmp/dir2") 2>/dev/null
check "new key: built again" [ "$(n_builds)" = 2 ]
check "new key: the old product is gone, one left" [ "$(entries 'thing-*')" = 1 ]
check "the key text is kept with the product" grep -qx "key two" "$(cat "$tmp/dir2")/key"

if (zv_cached broken "key" failing_builder) 2>/dev/null; then
    check "a failed build fails the run" false
else
    check "a failed build fails the run" true
fi
check "a failed build leaves no product and no temporary directory" \
    test "$(entries 'broken-*')" = 0 -a "$(entries '.broken.??????')" = 0
(zv_cached broken "key" counting_builder) 2>/dev/null
check "after a failed build the next run builds" [ "$(entries 'broken-*')" = 1 ]

: > "$builds"
(BUILD_SECONDS=1 zv_cached racing "key" counting_builder) 2>/dev/null &
(BUILD_SECONDS=1 zv_cached racing "key" counting_builder) 2>/dev/null &
wait
check "two runs at once build once" [ "$(n_builds)" = 1 ]

[ $fails -eq 0 ] && echo "cache self-test: passed" || { echo "cache self-test: $fails failed"; exit 1; }
