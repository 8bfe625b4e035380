#!/bin/bash
# Builds the daemon everywhere it is built and checks each result cheaply:
#
#  - host: gcc and clang at Debug, Release, RelWithDebInfo and MinSizeRel,
#    the daemon alone (-DZV_BUILD_TESTS=OFF), warnings are errors;
#  - cross (MinSizeRel): mips and mipsel with glibc, uClibc-ng and musl,
#    dynamically linked, plus uClibc-ng statically linked. Stripped size
#    (dynamic <= 32 KiB, static <= 64 KiB), NEEDED only the C library, the C
#    library's own loader as interpreter;
#  - the daemon's objects built -msoft-float for mips reference no
#    floating-point helper of libgcc (a floating-point probe shows the check
#    sees them);
#  - the uClibc-ng and musl daemons pause in the pselect6 system call and
#    stop at once on SIGTERM (run in board/binfmt-sandbox.sh, never on the
#    host itself);
#  - the maintainer's route: the roots are laid out as the C library's own
#    `make install` leaves them (uClibc-ng's libc.so names /lib/libc.so.1 and
#    its other members by absolute path, musl's loader is a link to
#    /usr/lib/libc.so), and the uClibc-ng and musl toolchain files, given
#    such a root and nothing else but the default compilers, pass their
#    compiler checks from a fresh configuration and build the daemon;
#  - a firmware SDK's layout: the uClibc-ng and musl toolchain files pointed
#    at a copy of the root with the compilers given by ZV_CROSS_PREFIX build
#    the same daemon, and the glibc toolchain file refuses that root at
#    configure time, as each toolchain file refuses a root of another C
#    library.
#
# Build directories are kept in the work directory and reused, so a second
# run only relinks what changed. Prints each step's duration and a table.
#
# Usage: scripts/build-matrix.sh [WORKDIR]   (default: build-matrix in the tree)
set -euo pipefail

src=$(cd "$(dirname "$0")/.." && pwd)
work=${1:-$src/build-matrix}
mkdir -p "$work"
work=$(cd "$work" && pwd)

DYNAMIC_LIMIT=32768
STATIC_LIMIT=65536

failures=()
rows=()
steps=()
fail() { printf '[matrix] FAILED: %s\n' "$*" >&2; failures+=("$*"); }
log() { printf '[matrix] %s\n' "$*" >&2; }

# step NAME COMMAND...: runs and times one step; a failing step is recorded
# and the matrix goes on.
step() {
    local name=$1 start=$SECONDS
    shift
    if "$@"; then
        steps+=("$(printf '%-34s %4d s' "$name" $((SECONDS - start)))")
    else
        steps+=("$(printf '%-34s %4d s  FAILED' "$name" $((SECONDS - start)))")
        fail "$name"
    fi
}

# build DIR TARGETS CMAKE-ARGS...: configure (once) and build with ninja.
build() {
    local dir=$1 targets=$2
    shift 2
    if ! cmake -S "$src" -B "$dir" -G Ninja "$@" >"$dir.configure.log" 2>&1; then
        cat "$dir.configure.log" >&2
        return 1
    fi
    # shellcheck disable=SC2086
    if ! nice -n 10 cmake --build "$dir" -j2 --target $targets >"$dir.build.log" 2>&1; then
        tail -40 "$dir.build.log" >&2
        return 1
    fi
    if grep -q 'warning:' "$dir.build.log"; then
        grep 'warning:' "$dir.build.log" >&2
        return 1
    fi
}

host_builds() {
    local cc cxx bt rc=0
    for cc in gcc clang; do
        [ $cc = gcc ] && cxx=g++ || cxx=clang++
        for bt in Debug Release RelWithDebInfo MinSizeRel; do
            build "$work/host-$cc-$bt" zv_watchd -DCMAKE_BUILD_TYPE=$bt -DZV_BUILD_TESTS=OFF \
                -DCMAKE_C_COMPILER=$cc -DCMAKE_CXX_COMPILER=$cxx || { echo "host $cc $bt failed" >&2; rc=1; }
        done
    done
    return $rc
}

# check_binary ARCH LIBC LINKING FILE: sizes, NEEDED, interpreter; adds a row.
check_binary() {
    local arch=$1 libc=$2 linking=$3 bin=$4 stripped needed interp size limit want_needed want_interp
    stripped=$bin.stripped
    "$arch-linux-gnu-strip" -o "$stripped" "$bin"
    size=$(stat -c %s "$stripped")
    needed=$("$arch-linux-gnu-readelf" -dW "$bin" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p' | tr '\n' ' ')
    needed=${needed% }
    interp=$("$arch-linux-gnu-readelf" -lW "$bin" | sed -n 's/.*Requesting program interpreter: \(.*\)\]/\1/p')
    rows+=("$(printf '%-7s %-10s %-8s %8s  %-16s %s' "$arch" "$libc" "$linking" "$size" "${needed:--}" "${interp:--}")")
    if [ "$linking" = static ]; then
        limit=$STATIC_LIMIT want_needed= want_interp=
    else
        limit=$DYNAMIC_LIMIT
        case $libc in
            glibc) want_needed=libc.so.6 want_interp=/lib/ld.so.1 ;;
            uClibc-ng) want_needed=libc.so.0 want_interp=/lib/ld-uClibc.so.1 ;;
            musl) want_needed=libc.so want_interp=/lib/ld-musl-$arch.so.1 ;;
        esac
    fi
    [ "$size" -le "$limit" ] || fail "$arch $libc $linking: $size bytes stripped, more than $limit"
    [ "$needed" = "$want_needed" ] || fail "$arch $libc $linking: NEEDED '$needed', expected '$want_needed'"
    [ "$interp" = "$want_interp" ] || fail "$arch $libc $linking: interpreter '$interp', expected '$want_interp'"
}

cross_build() {
    local arch=$1 libc=$2 linking=$3 file name root=()
    case $libc in glibc) file=gnu ;; uClibc-ng) file=uclibc ;; musl) file=musl ;; esac
    name=$work/$arch-$file-$linking
    [ "$file" = gnu ] || root=(-DZV_SYSROOT="$(root_of "$file" "$arch")")
    build "$name" zv_watchd -DCMAKE_TOOLCHAIN_FILE="$src/cmake/$arch-linux-$file.cmake" "${root[@]}" \
        -DCMAKE_BUILD_TYPE=MinSizeRel -DZV_BUILD_TESTS=OFF \
        -DZV_STATIC=$([ "$linking" = static ] && echo ON || echo OFF) || return 1
    check_binary "$arch" "$libc" "$linking" "$name/zv_watchd"
}

roots=
root_of() { sed -n "s|^\(.*/$1-[^/]*-$2\)\$|\1|p" <<<"$roots"; }

# Undefined symbols of libgcc's floating-point emulation (__adddf3,
# __ltdf2, __floatsidf, __fixsfsi, ...).
SOFT_FLOAT_HELPERS='^__[a-z]*(sf|df|tf)[a-z0-9]*$'
float_helpers() { "$1-linux-gnu-nm" -u "${@:2}" | awk '{print $NF}' | grep -E "$SOFT_FLOAT_HELPERS" | sort -u; }

soft_float() {
    local dir=$work/mips-uclibc-softfloat objs found probe
    build "$dir" "zv_core zv_config CMakeFiles/zv_watchd.dir/daemon/main.cpp.o CMakeFiles/zv_watchd.dir/daemon/loop.cpp.o" \
        -DCMAKE_TOOLCHAIN_FILE="$src/cmake/mips-linux-uclibc.cmake" -DZV_SYSROOT="$(root_of uclibc mips)" \
        -DZV_CROSS_FLAGS=-msoft-float -DCMAKE_BUILD_TYPE=MinSizeRel -DZV_BUILD_TESTS=OFF || return 1
    mapfile -t objs < <(find "$dir" -name '*.o' -path '*CMakeFiles/zv_*' ! -path '*/CMakeScratch/*')
    [ ${#objs[@]} -ge 6 ] || { echo "soft-float: only ${#objs[@]} objects found" >&2; return 1; }
    found=$(float_helpers mips "${objs[@]}")
    if [ -n "$found" ]; then
        echo "the daemon's objects use floating point: $found" >&2
        return 1
    fi
    # The same compiler and flags on one line of floating point: the check
    # must see its helper, or it proves nothing.
    probe=$dir/float-probe
    printf 'double f(double a, int b) { return a + b; }\n' > "$probe.cpp"
    mips-linux-gnu-g++ -msoft-float -O2 -c "$probe.cpp" -o "$probe.o"
    float_helpers mips "$probe.o" | grep -qx __adddf3 ||
        { echo "soft-float: the probe's __adddf3 went unseen" >&2; return 1; }
    rows+=("$(printf '%-7s %-10s %-8s %8s  %-16s %s' mips uClibc-ng objects - - "-msoft-float: ${#objs[@]} objects, no float helper")")
}

# install_layout LIBC ROOT: the root is as the C library's own install left
# it, absolute names included.
install_layout() {
    case $1 in
    uclibc)
        grep -q 'GROUP ( /lib/libc\.so\.1 /usr/lib/uclibc_nonshared\.a .*AS_NEEDED ( /lib/ld-uClibc\.so\.1 )' \
            "$2/usr/lib/libc.so" ||
            { echo "$2/usr/lib/libc.so is not the script uClibc-ng installs:" >&2; cat "$2/usr/lib/libc.so" >&2; return 1; }
        ;;
    musl)
        local ldso
        ldso=$(cd "$2/lib" && ls ld-musl-*.so.1)
        [ "$(readlink "$2/lib/$ldso")" = /usr/lib/libc.so ] && [ -f "$2/usr/lib/libc.so" ] ||
            { echo "$2/lib/$ldso is not the link musl installs: $(ls -l "$2/lib/$ldso")" >&2; return 1; }
        ;;
    esac
}

# The route of the issue that found the rewritten roots wanting: a root from
# the C library's own install, the toolchain file, the default compilers.
# The compiler checks run afresh each time (the cache and the compiler
# detection are dropped; objects are kept).
maintainer_route() {
    local file root dir name rc=0
    for file in uclibc musl; do
        [ $file = uclibc ] && name=uClibc-ng || name=musl
        root=$(root_of "$file" mips)
        install_layout "$file" "$root" || { rc=1; continue; }
        dir=$work/maintainer-mips-$file
        rm -rf "$dir/CMakeCache.txt" "$dir"/CMakeFiles/[0-9]*
        mkdir -p "$dir"
        build "$dir" zv_watchd -DCMAKE_TOOLCHAIN_FILE="$src/cmake/mips-linux-$file.cmake" \
            -DZV_SYSROOT="$root" -DZV_BUILD_TESTS=OFF || { rc=1; continue; }
        grep -q "Detecting CXX compiler ABI info - done" "$dir.configure.log" &&
            grep -qF "C library: $name ($root)" "$dir.configure.log" ||
            { echo "$file: the compiler checks did not run against $root" >&2; cat "$dir.configure.log" >&2; rc=1; continue; }
        check_binary mips "$name" install "$dir/zv_watchd"
    done
    return $rc
}

sdk_route() {
    local file=$1 name sdk=$work/sdk-$1 root bin
    [ "$file" = uclibc ] && name=uClibc-ng || name=musl
    root=$(root_of "$file" mips)
    # A copy of the root in another place and the compilers under another
    # name, as a firmware SDK would ship them.
    if [ ! -f "$sdk/staging/.zv-root" ] || ! cmp -s "$sdk/staging/.zv-root" "$root/.zv-root"; then
        rm -rf "$sdk"
        mkdir -p "$sdk/bin"
        cp -a "$root" "$sdk/staging"
        for bin in gcc g++ strip readelf; do
            ln -s "$(command -v mips-linux-gnu-$bin)" "$sdk/bin/mips-sdk-linux-gnu-$bin"
        done
    fi
    build "$work/mips-sdk-$file" zv_watchd -DCMAKE_TOOLCHAIN_FILE="$src/cmake/mips-linux-$file.cmake" \
        -DZV_SYSROOT="$sdk/staging" -DZV_CROSS_PREFIX="$sdk/bin/mips-sdk-linux-gnu-" \
        -DCMAKE_BUILD_TYPE=MinSizeRel -DZV_BUILD_TESTS=OFF || return 1
    grep -qF "C library: $name ($sdk/staging)" "$work/mips-sdk-$file.configure.log" ||
        { echo "SDK build did not configure against $sdk/staging" >&2; return 1; }
    check_binary mips "$name" "sdk" "$work/mips-sdk-$file/zv_watchd"
    # The glibc file must refuse that root.
    rm -rf "$work/mips-sdk-$file-gnu"
    if cmake -S "$src" -B "$work/mips-sdk-$file-gnu" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$src/cmake/mips-linux-gnu.cmake" \
        -DZV_SYSROOT="$sdk/staging" -DZV_BUILD_TESTS=OFF >"$work/mips-sdk-$file-gnu.configure.log" 2>&1; then
        echo "the glibc toolchain file accepted a $name root" >&2
        return 1
    fi
    # CMake wraps the message at its own width: look for it with the lines joined.
    tr -s ' \n' '  ' < "$work/mips-sdk-$file-gnu.configure.log" | grep -q "is a $name" ||
        { cat "$work/mips-sdk-$file-gnu.configure.log" >&2; return 1; }
}

# A toolchain file given the root of another C library must stop at
# configure time and say so: FILE ROOT-LIBC ROOT-ARCH EXPECTED-MESSAGE.
refusals() {
    local rc=0 file root dir
    while read -r file rlibc rarch msg; do
        root=$(root_of "$rlibc" "$rarch")
        dir=$work/refuse-$file-$rlibc
        rm -rf "$dir"
        if cmake -S "$src" -B "$dir" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$src/cmake/$file.cmake" \
            -DZV_SYSROOT="$root" -DZV_BUILD_TESTS=OFF >"$dir.configure.log" 2>&1; then
            echo "$file accepted the $rlibc root $root" >&2
            rc=1
        elif ! tr -s ' \n' ' ' <"$dir.configure.log" | grep -qF "$msg"; then
            echo "$file refused the $rlibc root without saying: $msg" >&2
            cat "$dir.configure.log" >&2
            rc=1
        fi
    done <<'EOF2'
mips-linux-gnu musl mips is a musl root
mipsel-linux-gnu uclibc mipsel is a uClibc-ng root
mips-linux-uclibc musl mips has no uClibc-ng loader
mips-linux-musl uclibc mips has no musl loader
EOF2
    return $rc
}

all_cross() {
    local arch libc rc=0
    for arch in mips mipsel; do
        for libc in glibc uClibc-ng musl; do
            cross_build "$arch" "$libc" dynamic || { echo "$arch $libc dynamic failed" >&2; rc=1; }
        done
        cross_build "$arch" uClibc-ng static || { echo "$arch uClibc-ng static failed" >&2; rc=1; }
    done
    return $rc
}

# The pause of each uClibc-ng and musl daemon is the pselect6 system call, and
# a SIGTERM ends it at once (board/binfmt-sandbox.sh, under qemu-user). The
# four run side by side: they mostly wait.
pause_checks() {
    local arch file pids=() logs=() i rc=0
    for arch in mips mipsel; do
        for file in uclibc musl; do
            logs+=("$work/$arch-$file-dynamic.pause.log")
            ZV_TARGET_ROOT=$(root_of "$file" "$arch") "$src/board/binfmt-sandbox.sh" --pause-check \
                --daemon "$work/$arch-$file-dynamic/zv_watchd" --arch "$arch" >"${logs[-1]}" 2>&1 &
            pids+=($!)
        done
    done
    for i in "${!pids[@]}"; do
        if ! wait "${pids[i]}"; then
            cat "${logs[i]}" >&2
            rc=1
        fi
    done
    return $rc
}

total_start=$SECONDS
get_roots() { roots=$("$src/scripts/target-roots.sh" uclibc mips uclibc mipsel musl mips musl mipsel); }
step "target roots" get_roots
step "host gcc/clang x 4 build types" host_builds
step "cross mips/mipsel x 3 C libraries" all_cross
step "soft-float objects (mips)" soft_float
step "maintainer's route (make install)" maintainer_route
step "SDK layout (uClibc-ng, mips)" sdk_route uclibc
step "SDK layout (musl, mips)" sdk_route musl
step "wrong roots refused at configure" refusals
step "pause is pselect6 (qemu-user)" pause_checks

echo
printf '%-7s %-10s %-8s %8s  %-16s %s\n' target libc linking stripped NEEDED interpreter
for r in "${rows[@]}"; do echo "$r"; done
echo
for s in "${steps[@]}"; do echo "$s"; done
printf '%-34s %4d s\n' "build matrix" $((SECONDS - total_start))
if [ ${#failures[@]} -gt 0 ]; then
    printf 'build matrix: %d failure(s):\n' ${#failures[@]}
    printf '  %s\n' "${failures[@]}"
    exit 1
fi
echo "build matrix: passed"
