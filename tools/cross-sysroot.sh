#!/usr/bin/env bash
# tools/cross-sysroot.sh DEBIAN-ARCH TRIPLE
# Unpacks the target's GoogleTest and libvterm from Debian's packages for
# DEBIAN-ARCH (arm64, armhf, s390x) into build/sysroot/TRIPLE, where the
# cross toolchain (cmake/linux-cross.cmake) finds them. apt-get downloads
# them with a configuration of its own: its own lists, cache and package
# state, the system's sources, and the target architecture added there
# alone, so that neither dpkg's architectures nor apt's lists change.
# Nothing is installed; `dpkg-deb -x` unpacks each package. Ends with 1,
# saying why, when the packages cannot be had.
set -euo pipefail
cd "$(dirname "$0")/.."
arch=$1 triple=$2
root=build/sysroot/$triple
[ -f "$root/.done" ] && exit 0

apt=$(realpath -m build/sysroot/apt-$arch)
mkdir -p "$apt/lists/partial" "$apt/cache/archives/partial" "$apt/debs"
: >"$apt/status"
options=(-o "APT::Architectures::=$(dpkg --print-architecture)" -o "APT::Architectures::=$arch"
         -o "Dir::State=$apt" -o "Dir::State::Lists=$apt/lists" -o "Dir::State::status=$apt/status"
         -o "Dir::Cache=$apt/cache" -o Debug::NoLocking=1 -o APT::Sandbox::User=root -q)
if ! apt-get "${options[@]}" update >"$apt/update.log" 2>&1; then
    tail -n 5 "$apt/update.log" >&2
    echo "cross-sysroot: apt-get update failed for $arch" >&2
    exit 1
fi
packages=(libvterm-dev:$arch libvterm0:$arch libgtest-dev:$arch)
if ! (cd "$apt/debs" && apt-get "${options[@]}" download "${packages[@]}") >"$apt/download.log" 2>&1; then
    tail -n 5 "$apt/download.log" >&2
    echo "cross-sysroot: cannot download ${packages[*]}" >&2
    exit 1
fi
rm -rf "$root"
mkdir -p "$root"
for deb in "$apt"/debs/*.deb; do dpkg-deb -x "$deb" "$root"; done
touch "$root/.done"
