#!/bin/bash
# Installs everything the build and the whole test suite need on a fresh
# Debian 12 machine (run as root). Safe to run again.
#
# The board's products (the emulator, the kernels and busybox of both byte
# orders, the C-library roots, the router's services) are built from
# Debian's source packages: the deb-src entry is added here too, so that one
# `apt-get update` serves the whole run and the builds that start in the
# background (scripts/prebuild.sh) never have to take apt's locks.
set -euo pipefail
export DEBIAN_FRONTEND=noninteractive
packages=(
  cmake make g++ googletest python3 file binutils
  bubblewrap iproute2 strace util-linux procps busybox
  clang libclang-rt-14-dev valgrind
  g++-mips-linux-gnu g++-mipsel-linux-gnu qemu-user-static qemu-system-mips
  cpio gzip xz-utils bzip2 ca-certificates
  # the board: kernels, busybox, C-library roots, services, the emulator
  ninja-build flex bison bc libelf-dev libssl-dev dpkg-dev patch uclibc-source
  linux-libc-dev-mips-cross linux-libc-dev-mipsel-cross
  meson pkg-config libglib2.0-dev libpixman-1-dev libslirp-dev zlib1g-dev libfdt-dev
  openssh-client
)
update=
src_list=/etc/apt/sources.list.d/zv-board-src.sources
if [ ! -f "$src_list" ]; then
  printf '%s\n' "Types: deb-src" "URIs: http://deb.debian.org/debian" "Suites: bookworm" \
    "Components: main" "Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg" > "$src_list"
  update=1
fi
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] || update=1
if [ -n "$update" ]; then
  apt-get update
fi
if [ ${#missing[@]} -gt 0 ]; then
  apt-get install -y --no-install-recommends -o DPkg::Lock::Timeout=600 "${missing[@]}"
fi
# apt's package caches are made anew by the first apt-cache after an update;
# made here, before the runs that start side by side read them.
apt-cache showsrc busybox >/dev/null 2>&1 || true
