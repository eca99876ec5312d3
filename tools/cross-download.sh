#!/usr/bin/env bash
# tools/cross-download.sh DEBIAN-ARCH DIR PACKAGE...
# Downloads Debian's packages of another architecture (libc6:arm64 ...)
# into DIR, without installing them. apt-get runs with a configuration of
# its own, in build/sysroot/apt-DEBIAN-ARCH: its own lists, cache and
# package state, the system's sources, and DEBIAN-ARCH added there alone,
# so that neither dpkg's architectures nor the system's lists change. Ends
# with 1, saying why, when the packages cannot be had.
set -euo pipefail
arch=$1 dir=$2
shift 2
apt=$(realpath -m "$(dirname "$0")/../build/sysroot/apt-$arch")
mkdir -p "$apt/lists/partial" "$apt/cache/archives/partial" "$dir"
[ -f "$apt/status" ] || : >"$apt/status"
options=(-o "APT::Architectures::=$(dpkg --print-architecture)" -o "APT::Architectures::=$arch"
         -o "Dir::State=$apt" -o "Dir::State::Lists=$apt/lists" -o "Dir::State::status=$apt/status"
         -o "Dir::Cache=$apt/cache" -o Debug::NoLocking=1 -q)
# apt's sandbox user could not write to the private folders.
[ "$(id -u)" -ne 0 ] || options+=(-o APT::Sandbox::User=root)
# The lists are fetched once a day at most.
if [ -z "$(find "$apt/lists" -maxdepth 1 -name '*Packages*' -mtime -1 -print -quit)" ] &&
   ! apt-get "${options[@]}" update >"$apt/update.log" 2>&1; then
    tail -n 5 "$apt/update.log" >&2
    echo "cross-download: apt-get update failed for $arch" >&2
    exit 1
fi
if ! (cd "$dir" && apt-get "${options[@]}" download "$@") >"$apt/download.log" 2>&1; then
    tail -n 5 "$apt/download.log" >&2
    echo "cross-download: cannot download $*" >&2
    exit 1
fi
