#!/usr/bin/env bash
# tools/cross-sysroot.sh DEBIAN-ARCH TRIPLE
# Unpacks the target's GoogleTest and libvterm from Debian's packages for
# DEBIAN-ARCH (arm64, armhf, s390x) into build/sysroot/TRIPLE, where the
# cross toolchain (cmake/linux-cross.cmake) finds them. The packages are
# downloaded by tools/cross-download.sh, which installs nothing and changes
# neither dpkg's architectures nor the system's lists; `dpkg-deb -x`
# unpacks each. Ends with 1, saying why, when they cannot be had.
set -euo pipefail
cd "$(dirname "$0")/.."
arch=$1 triple=$2
root=build/sysroot/$triple
[ -f "$root/.done" ] && exit 0
debs=build/sysroot/debs-$arch
rm -rf "$debs" "$root"
tools/cross-download.sh "$arch" "$debs" "libvterm-dev:$arch" "libvterm0:$arch" "libgtest-dev:$arch"
mkdir -p "$root"
for deb in "$debs"/*.deb; do dpkg-deb -x "$deb" "$root"; done
touch "$root/.done"
