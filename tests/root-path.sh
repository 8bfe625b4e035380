#!/bin/bash
# Paths of the target looked up in a target root: cmake/root-path.cmake (the
# toolchain files' checks, qemu's view of the root) and zv_root_path in
# board/lib.sh (the board image) must follow links as the target does, an
# absolute link starting again at the root and never at this machine's /.
# Usage: tests/root-path.sh SOURCE_DIR
set -euo pipefail
src=$1
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
root=$tmp/root

# A root as musl's and uClibc-ng's installs leave it, and a few harder links.
mkdir -p "$root/lib" "$root/usr/lib" "$root/opt/x"
echo libc > "$root/usr/lib/libc.so"
echo uclibc > "$root/lib/libuClibc-1.0.35.so"
ln -s /usr/lib/libc.so "$root/lib/ld-musl-mips.so.1"
ln -s libuClibc-1.0.35.so "$root/lib/ld-uClibc.so.1"
ln -s ld-uClibc.so.1 "$root/lib/ld-uClibc.so.0"
ln -s /lib/ld-musl-mips.so.1 "$root/usr/lib/chain"
ln -s ../../lib "$root/opt/x/up"
ln -s /opt/x/up "$root/abs-dir"
ln -s ../../../../../../../usr/lib/libc.so "$root/usr/lib/escape"
ln -s loop-b "$root/lib/loop-a"
ln -s loop-a "$root/lib/loop-b"

# PATH  EXPECTED (relative to the root)
cases='
/lib/ld-musl-mips.so.1 /usr/lib/libc.so
/lib/ld-uClibc.so.0 /lib/libuClibc-1.0.35.so
/usr/lib/chain /usr/lib/libc.so
/opt/x/up/ld-musl-mips.so.1 /usr/lib/libc.so
/abs-dir/ld-musl-mips.so.1 /usr/lib/libc.so
/usr/lib/escape /usr/lib/libc.so
/../../lib/./../usr/lib/libc.so /usr/lib/libc.so
/lib/missing.so /lib/missing.so
'

# shellcheck source=../board/lib.sh
. "$src/board/lib.sh"
{
    echo "include(\"$src/cmake/root-path.cmake\")"
    while read -r path want; do
        [ -n "$path" ] || continue
        echo "zv_root_path(\"$root\" \"$path\" r)"
        echo "message(\"$path \${r}\")"
    done <<<"$cases"
} > "$tmp/resolve.cmake"
cmake_out=$(cmake -P "$tmp/resolve.cmake" 2>&1)

failures=0
while read -r path want; do
    [ -n "$path" ] || continue
    got_sh=$(zv_root_path "$root" "$path")
    got_cmake=$(sed -n "s|^$path ||p" <<<"$cmake_out")
    for got in "sh:$got_sh" "cmake:$got_cmake"; do
        if [ "${got#*:}" != "$root$want" ]; then
            echo "FAIL ${got%%:*}: $path -> ${got#*:}, expected $root$want" >&2
            failures=$((failures + 1))
        fi
    done
done <<<"$cases"

# A loop of links is an error, not a hang.
if (zv_root_path "$root" /lib/loop-a) >/dev/null 2>&1; then
    echo "FAIL sh: a loop of links was resolved" >&2
    failures=$((failures + 1))
fi
echo "include(\"$src/cmake/root-path.cmake\")
zv_root_path(\"$root\" /lib/loop-a r)" > "$tmp/loop.cmake"
if cmake -P "$tmp/loop.cmake" >/dev/null 2>&1; then
    echo "FAIL cmake: a loop of links was resolved" >&2
    failures=$((failures + 1))
fi

[ $failures -eq 0 ] || exit 1
echo "root paths: all cases resolved inside the root"
