#!/bin/bash
# Boots an emulated router with the daemon and real services, to log into
# and break things on (board/router/: the Malta board, big-endian or
# little-endian, uClibc-ng, busybox init/syslogd/crond, dropbear and dnsmasq
# built from Debian's sources). Needs root on Debian 12 the first time
# (packages are installed, the kernel, busybox, C library and services are
# built once per byte order and cached in /var/cache/zv_watchd: about 15
# minutes of 2 cores each; later boots start at once).
#
#   scripts/router.sh --arch mipsel ...
#                                the little-endian router (the default is
#                                mips, big-endian): the same recipe, its own
#                                kernel, busybox, root and services, run by
#                                qemu-system-mipsel; any of the runs below
#   scripts/router.sh            boot it; the console is this terminal, and
#                                the ssh command to log in is printed
#   scripts/router.sh --tour     kill dropbear, dnsmasq and crond one after
#                                the other and watch the daemon bring each
#                                back to a real client (~5-6 min warm)
#   scripts/router.sh --tour --quick
#                                the three together (~2-3 min warm; CI)
#   scripts/router.sh --faults   hang the router every way it can hang, one
#                                fault after the other, and time how the
#                                watchdog brings it back (board/router/faults.py)
#   scripts/router.sh --faults --quick
#                                the daemon killed, a panic, a hard lockup and
#                                a short healthy load (CI)
#   scripts/router.sh --job [--only NAME...]
#                                the whole job: every service killed, chilli's
#                                zombies, the tunnel's route lost (the pulse;
#                                for good: the reboot), settings changed while
#                                it runs, memory exhausted, the daemon stopped
#                                and started (board/router/job.py; ~40 min)
#   scripts/router.sh --soak DURATION [--seed N]
#                                faults drawn at random for DURATION (600,
#                                10m, 4h), each judged, the router watched
#                                throughout (board/router/soak.py, docs/soak.md)
#   scripts/router.sh --net-stress MINUTES [--seed N]
#                                connections through the forwards opened,
#                                half sent, reset and held while the board is
#                                reset again and again; counts the emulator's
#                                crashes (board/router/netstress.py)
#   scripts/router.sh --plot SOAK.json OUT.png
#                                draws a soak's figure from its records
#                                (Debian's python3-matplotlib, installed here)
#
# The board's watchdog is the emulator's i6300ESB; the emulator is built
# from Debian's source with the board's mend (board/qemu/, cached).
# The network is QEMU's user mode with restrict=on; the only ports are
# forwards on 127.0.0.1. The login key is generated in the work directory
# ($ZV_BOARD_WORK/router-ARCH, default board/work/router-mips).
set -euo pipefail
. "$(cd "$(dirname "$0")/.." && pwd)/board/lib.sh"

arch=mips
run=()
quick=()
only=()
daemon=()
seed=()
while [ $# -gt 0 ]; do
    case $1 in
    --tour) run=(tour.py --tour); shift ;;
    --faults) run=(faults.py); shift ;;
    --soak) run=(soak.py --duration "$2"); shift 2 ;;
    --net-stress) run=(netstress.py --minutes "$2"); shift 2 ;;
    --seed) seed=(--seed "$2"); shift 2 ;;
    --plot)
        [ $# -ge 3 ] || zv_die "--plot SOAK.json OUT.png"
        zv_require python3-matplotlib
        exec /usr/bin/python3 "$ZV_BOARD_DIR/router/soakplot.py" "$2" "$3" ;;
    --job) run=(job.py); shift ;;
    --only) shift; only=(--only); while [ $# -gt 0 ] && [ "${1#--}" = "$1" ]; do only+=("$1"); shift; done ;;
    --quick) quick=(--quick); shift ;;
    --daemon) daemon=(--daemon "$2"); shift 2 ;;
    --arch) arch=$2; shift 2 ;;
    -h|--help) sed -n '2,/^set /p' "$0" | sed '$d; s/^# \{0,1\}//'; exit 0 ;;
    *) zv_die "unknown option $1 (--arch mips|mipsel, --tour, --faults, --job, --soak DURATION, --net-stress MINUTES, --seed N, --plot SOAK.json OUT.png, --quick, --only NAME..., --daemon PATH)" ;;
    esac
done

zv_kernel_endian "$arch" >/dev/null
zv_require openssh-client python3
zv_qemu
work=$ZV_BOARD_WORK/router-$arch
mkdir -p "$work"
key=$work/id_ed25519
[ -f "$key" ] || ssh-keygen -q -t ed25519 -N '' -C zv-router-login -f "$key"
"$ZV_BOARD_DIR/router/build-image.sh" --arch "$arch" --authorized-key "$key.pub" "${daemon[@]}"
[ ${#run[@]} -gt 0 ] || run=(tour.py)
exec python3 "$ZV_BOARD_DIR/router/${run[0]}" --image "$work" --key "$key" --work "$work" "${run[@]:1}" "${quick[@]}" "${only[@]}" "${seed[@]}"
