#!/bin/bash
# Runs a command in a private user and mount namespace in which MIPS programs
# run by path through qemu-user, registered with binfmt_misc for that
# namespace alone. The host's binfmt_misc stays untouched.
#
# Why binfmt_misc and not "qemu-mips-static ./zv_watchd": started through
# binfmt_misc, the kernel names the process after the MIPS file (zv_watchd),
# as on the router, so `zv_watchd running` and every test that looks the
# daemon up by name behave as they do there. A MIPS program can then exec
# host programs (/bin/sh, action scripts) and other MIPS programs by path.
#
# Usage:
#   board/binfmt-sandbox.sh [--arch mips|mipsel|all] [--] COMMAND [ARG...]
#   board/binfmt-sandbox.sh --demo [--daemon PATH]
#   board/binfmt-sandbox.sh --pause-check --daemon PATH [--arch mips|mipsel]
#
# COMMAND and everything it starts, including bwrap sandboxes (with or
# without their own user namespace), see the registration: binfmt_misc
# looks it up in the nearest user namespace that has one. Run as root, all
# user and group ids are mapped to themselves, so setuid() to any id keeps
# working inside; otherwise only the caller is mapped (to root).
#
# Dynamically linked MIPS programs need their loader and C library:
#  - glibc ones: QEMU_LD_PREFIX=/usr/mips-linux-gnu (or mipsel-linux-gnu);
#  - uClibc-ng and musl ones: ZV_TARGET_ROOT=DIR (a root of
#    scripts/target-roots.sh or an SDK's) with --arch mips or mipsel. The root
#    is mounted, read-only and for this namespace only, over
#    /usr/<arch>-linux-gnu and QEMU_LD_PREFIX points there, so bwrap
#    sandboxes that bind /usr see it too.
# Statically linked programs (cmake -DZV_STATIC=ON) need nothing. qemu 7.2 does not translate the watchdog
# ioctls: WDIOC_* return ENOSYS under qemu-user (the daemon ignores their
# results; the device itself is exercised on the emulated board).
#
# --demo builds the big-endian daemon statically (or takes --daemon PATH),
# starts it in a bwrap sandbox with a fake /dev/watchdog and /dev/log inside
# such a namespace, and checks its process name, the query mode, the feeds
# and the orderly stop.
set -euo pipefail

BOARD_DIR=$(cd "$(dirname "$0")" && pwd)

# zv_binfmt_register ARCH...: mounts binfmt_misc in this mount namespace
# and registers qemu for each ARCH (mips, mipsel). Needs CAP_SYS_ADMIN in a
# user namespace of its own (the kernel refuses it in the initial one only
# if already registered there; we never touch that one).
zv_binfmt_register() {
    local dir=/proc/sys/fs/binfmt_misc arch magic mask interp
    mount -t binfmt_misc binfmt_misc "$dir"
    for arch in "$@"; do
        magic=$(sed -n 's/^magic //p' "/usr/share/binfmts/qemu-$arch")
        mask=$(sed -n 's/^mask //p' "/usr/share/binfmts/qemu-$arch")
        interp=/usr/libexec/qemu-binfmt/$arch-binfmt-P
        [ -n "$magic" ] && [ -n "$mask" ] && [ -x "$interp" ] ||
            { echo "binfmt-sandbox: qemu-user-static lacks $arch" >&2; return 1; }
        # F: the interpreter is opened now, so sandboxes need not contain it.
        # P: argv[0] is kept, as a native start would have it.
        printf ':qemu-%s:M:0:%s:%s:%s:FP' "$arch" "$magic" "$mask" "$interp" > "$dir/register"
    done
}

# zv_userns_exec COMMAND...: runs COMMAND in a new user and mount namespace,
# with every id mapped to itself when called as root.
zv_userns_exec() {
    if [ "$(id -u)" -ne 0 ]; then
        exec unshare --user --map-root-user --mount --propagation private -- "$@"
    fi
    local sync pid i
    sync=$(mktemp -d)/go
    mkfifo "$sync"
    unshare --user --mount --propagation private -- \
        /bin/sh -c 'read -r _ < "$0"; rm -rf "${0%/go}"; exec "$@"' "$sync" "$@" &
    pid=$!
    # The maps can be written only once the namespace exists.
    for i in $(seq 200); do
        [ "$(readlink "/proc/$pid/ns/user")" != "$(readlink /proc/self/ns/user)" ] && break
        sleep 0.01
    done
    echo "0 0 4294967295" > "/proc/$pid/uid_map"
    echo "0 0 4294967295" > "/proc/$pid/gid_map"
    echo go > "$sync"
    wait "$pid"
}

demo() {
    local daemon=$1 tmp status comm feeds
    tmp=$(mktemp -d)
    trap 'kill $(jobs -p) 2>/dev/null; rm -rf "$tmp"' RETURN
    mkdir -p "$tmp"/root/{tmp/sysinfo,etc/init.d,sbin,zv}
    printf 'zv-demo\n' > "$tmp/root/tmp/sysinfo/board_name"
    : > "$tmp/watchdog"
    for s in etc/init.d/cron sbin/reboot; do
        printf '#!/bin/sh\necho "$0 $*" >> /zv/actions.log\n' > "$tmp/root/$s"
        chmod 755 "$tmp/root/$s"
    done
    cp "$daemon" "$tmp/root/zv/zv_watchd"
    # /dev/log: a datagram socket the demo reads.
    python3 -c '
import socket, sys
s = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
s.bind(sys.argv[1])
print("ready", flush=True)
while True:
    print(s.recv(4096).decode(errors="replace"), flush=True)
' "$tmp/log.sock" > "$tmp/log.txt" &
    for _ in $(seq 100); do grep -q ready "$tmp/log.txt" 2>/dev/null && break; sleep 0.05; done

    local bw=(bwrap --unshare-pid --unshare-ipc --unshare-uts --die-with-parent
              --cap-drop ALL --ro-bind /usr /usr)
    for l in bin lib lib32 lib64 libx32; do
        [ -L "/$l" ] && bw+=(--symlink "$(readlink "/$l")" "/$l")
    done
    bw+=(--proc /proc --dev /dev --bind "$tmp/log.sock" /dev/log
         --bind "$tmp/watchdog" /dev/watchdog
         --bind "$tmp/root/tmp" /tmp --bind "$tmp/root/etc" /etc
         --bind "$tmp/root/sbin" /sbin --bind "$tmp/root/zv" /zv)

    echo "demo: the daemon ($(file -b "$daemon" | cut -d, -f1-2)) in a sandbox, 12 s"
    "${bw[@]}" /bin/sh -c '
        /zv/zv_watchd &
        pid=$!
        sleep 1
        echo "process name: $(cat /proc/$pid/comm)"
        /zv/zv_watchd running; echo "query while running: exit $?"
        sleep 11
        kill -TERM $pid; wait $pid; echo "exit status after SIGTERM: $?"
        /zv/zv_watchd running; echo "query after the stop: exit $?"' > "$tmp/out.txt" 2>&1 || true
    cat "$tmp/out.txt"
    feeds=$(tr -d 'V' < "$tmp/watchdog" | wc -c)
    echo "watchdog device got $(stat -c %s "$tmp/watchdog") bytes: $feeds feeds, last byte $(tail -c1 "$tmp/watchdog" | od -An -c | tr -d ' ')"
    echo "syslog:"; sed -n 's/^<\([0-9]*\)>.\{15\} /  <\1> /p' "$tmp/log.txt"

    status=0
    check() { if eval "$2"; then echo "  ok: $1"; else echo "  FAILED: $1"; status=1; fi; }
    check "named zv_watchd" 'grep -qx "process name: zv_watchd" "$tmp/out.txt"'
    check "query finds the running daemon" 'grep -qx "query while running: exit 0" "$tmp/out.txt"'
    check "query after the stop finds none" 'grep -qx "query after the stop: exit 1" "$tmp/out.txt"'
    check "fed at least twice (5 s tick)" '[ "$feeds" -ge 2 ]'
    check "magic close" '[ "$(tail -c1 "$tmp/watchdog")" = V ]'
    check "exit status 0" 'grep -qx "exit status after SIGTERM: 0" "$tmp/out.txt"'
    check "Opened /dev/watchdog logged" 'grep -q "zv_watchd: Opened /dev/watchdog - polling every 5 seconds" "$tmp/log.txt"'
    check "Stopping watchdog timer logged" 'grep -q "zv_watchd: Stopping watchdog timer" "$tmp/log.txt"'
    return $status
}

# pause_check DAEMON: the daemon's pause must be the pselect6 system call
# itself, so that a stop signal pending when the pause starts (or arriving
# during it) ends the pause at once. A C library that emulated it with
# sigprocmask and select leaves a window in which the signal waits out the
# whole 5 s tick. Traced by qemu-user (QEMU_STRACE), never on the host.
pause_check() {
    local daemon=$1 tmp start took calls
    tmp=$(mktemp -d)
    trap 'rm -rf "$tmp"' RETURN
    mkdir -p "$tmp"/root/{tmp/sysinfo,etc/init.d,sbin,zv}
    printf 'zv-pause\n' > "$tmp/root/tmp/sysinfo/board_name"
    : > "$tmp/watchdog"
    cp "$daemon" "$tmp/root/zv/zv_watchd"
    local bw=(bwrap --unshare-pid --unshare-ipc --unshare-uts --die-with-parent
              --cap-drop ALL --ro-bind /usr /usr)
    for l in bin lib lib32 lib64 libx32; do
        [ -L "/$l" ] && bw+=(--symlink "$(readlink "/$l")" "/$l")
    done
    bw+=(--proc /proc --dev /dev --bind "$tmp/watchdog" /dev/watchdog
         --bind "$tmp/root/tmp" /tmp --bind "$tmp/root/etc" /etc
         --bind "$tmp/root/sbin" /sbin --bind "$tmp/root/zv" /zv)
    # Two ticks in, a SIGTERM; the stop must not wait for the tick's end.
    "${bw[@]}" /bin/sh -c '
        QEMU_STRACE=1 /zv/zv_watchd 2>/zv/strace.txt &
        pid=$!
        sleep 7
        start=$(date +%s%N)
        kill -TERM $pid; wait $pid
        echo "status $? after $(( ($(date +%s%N) - start) / 1000000 )) ms"' > "$tmp/out.txt" 2>&1 || true
    cat "$tmp/out.txt"
    calls=$(grep -c ' pselect6(' "$tmp/root/zv/strace.txt" || true)
    took=$(sed -n 's/^status 0 after \([0-9]*\) ms$/\1/p' "$tmp/out.txt")
    echo "pselect6 calls: $calls; select/ppoll/nanosleep calls: $(grep -cE ' (_newselect|select|ppoll|nanosleep|clock_nanosleep)\(' "$tmp/root/zv/strace.txt" || true)"
    [ "$calls" -ge 2 ] || { echo "pause check: FAILED, the pause is not pselect6"; return 1; }
    [ -n "$took" ] && [ "$took" -lt 2000 ] || { echo "pause check: FAILED, the stop took ${took:-?} ms"; return 1; }
    echo "pause check: passed"
}

arch=all
case ${1:-} in
--inside-pause-check)
    shift
    pause_check "$1"
    exit
    ;;
--pause-check)
    shift
    [ "${1:-}" = --daemon ] && [ -n "${2:-}" ] || { echo "usage: $0 --pause-check --daemon PATH [--arch ARCH]" >&2; exit 2; }
    daemon=$2
    shift 2
    pc_arch=mips
    [ "${1:-}" = --arch ] && pc_arch=$2
    exec "$0" --arch "$pc_arch" -- "$0" --inside-pause-check "$(realpath "$daemon")"
    ;;
--inside-demo)
    shift
    demo "$1"
    exit
    ;;
--demo)
    shift
    daemon=
    [ "${1:-}" = --daemon ] && daemon=$2
    . "$BOARD_DIR/lib.sh"
    zv_require bubblewrap qemu-user-static g++-mips-linux-gnu cmake ninja-build python3 file
    if [ -z "$daemon" ]; then
        zv_log "building the static big-endian daemon"
        zv_cross_build mips "$ZV_BOARD_WORK/build-mips-static" -DZV_STATIC=ON -DZV_BUILD_TESTS=OFF
        daemon=$ZV_BOARD_WORK/build-mips-static/zv_watchd
    fi
    status=0
    "$0" --arch "${ZV_DEMO_ARCH:-mips}" -- "$0" --inside-demo "$(realpath "$daemon")" || status=1
    if [ -e /proc/sys/fs/binfmt_misc/qemu-mips ]; then
        echo "  note: the host has its own qemu-mips registration"
    else
        echo "  ok: the host's binfmt_misc has no qemu-mips entry"
    fi
    [ $status -eq 0 ] && echo "binfmt demo: passed" || echo "binfmt demo: FAILED"
    exit $status
    ;;
esac
if [ "${1:-}" = --arch ]; then
    arch=$2
    shift 2
fi
[ "${1:-}" = -- ] && shift
[ $# -gt 0 ] || { sed -n '2,/^set -euo/p' "$0" | sed '$d; s/^# \{0,1\}//'; exit 2; }
case $arch in
all) arches="mips mipsel" ;;
mips|mipsel) arches=$arch ;;
*) echo "binfmt-sandbox: unknown arch $arch" >&2; exit 2 ;;
esac

if [ "${ZV_BINFMT_INSIDE:-}" != 1 ]; then
    export ZV_BINFMT_INSIDE=1 ZV_BINFMT_ARCHES="$arches"
    zv_userns_exec "$0" --arch "$arch" -- "$@"
    exit
fi
unset ZV_BINFMT_INSIDE
zv_binfmt_register $ZV_BINFMT_ARCHES
if [ -n "${ZV_TARGET_ROOT:-}" ]; then
    case $ZV_BINFMT_ARCHES in
    mips|mipsel) ;;
    *) echo "binfmt-sandbox: ZV_TARGET_ROOT needs --arch mips or mipsel" >&2; exit 2 ;;
    esac
    [ -d "$ZV_TARGET_ROOT/lib" ] || { echo "binfmt-sandbox: $ZV_TARGET_ROOT has no lib/" >&2; exit 2; }
    mount --bind "$ZV_TARGET_ROOT" "/usr/$ZV_BINFMT_ARCHES-linux-gnu"
    mount -o remount,bind,ro "/usr/$ZV_BINFMT_ARCHES-linux-gnu"
    # An absolute link in the root's lib/ (musl's install makes the loader
    # one, to /usr/lib/libc.so) would be followed on this machine: such a
    # lib/ is shown on a tmpfs of this namespace with those links made
    # relative, so they stay inside the root.
    if [ -n "$(find "$ZV_TARGET_ROOT/lib/" -maxdepth 1 -type l -lname '/*')" ]; then
        lib=/usr/$ZV_BINFMT_ARCHES-linux-gnu/lib
        mount -t tmpfs -o mode=755 zv-target-lib "$lib"
        cp -a "$ZV_TARGET_ROOT/lib/." "$lib/"
        find "$lib/" -maxdepth 1 -type l -lname '/*' | while read -r l; do
            ln -sfn "..$(readlink "$l")" "$l"
        done
        mount -o remount,ro "$lib"
    fi
    export QEMU_LD_PREFIX=/usr/$ZV_BINFMT_ARCHES-linux-gnu
    unset ZV_TARGET_ROOT
fi
exec "$@"
