#!/bin/bash
# Installs everything the build and the whole test suite need on a fresh
# Debian 12 machine (run as root). Safe to run again.
set -euo pipefail
export DEBIAN_FRONTEND=noninteractive
packages=(
  cmake make g++ googletest python3 file binutils
  bubblewrap iproute2 strace util-linux procps busybox
  clang libclang-rt-14-dev valgrind
  g++-mips-linux-gnu g++-mipsel-linux-gnu qemu-user-static qemu-system-mips
  cpio gzip xz-utils ca-certificates
)
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  apt-get update
  apt-get install -y --no-install-recommends "${missing[@]}"
fi
