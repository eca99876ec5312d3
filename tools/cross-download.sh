#!/usr/bin/env bash
# tools/cross-download.sh DEBIAN-ARCH DIR PACKAGE...
# Downloads Debian's packages of another architecture (libc6:arm64 ...)
# into DIR, without installing them. apt-get runs with a configuration of
# its own, in build/sysroot/apt-DEBIAN-ARCH: its own lists, cache and
# package state, the system's sources, and DEBIAN-ARCH added there alone,
# so that neither dpkg's architectures nor the system's lists change. Ends
# with 1, saying why, when the packages cannot be had.
#
# tools/cross-download.sh --source DEBIAN-ARCH DIR PACKAGE... downloads
# Debian's source packages of PACKAGE... into DIR and unpacks them there
# (apt-get source, whose index is signed as the packages' is). The sources
# come from the system's Debian mirror (deb.debian.org when it names none)
# and its release, in a list of apt's own, build/sysroot/apt-source.
set -euo pipefail
source=0
if [ "$1" = --source ]; then source=1; shift; fi
arch=$1 dir=$2
shift 2
if ((source)); then
    apt=$(realpath -m "$(dirname "$0")/../build/sysroot/apt-source")
else
    apt=$(realpath -m "$(dirname "$0")/../build/sysroot/apt-$arch")
fi
mkdir -p "$apt/lists/partial" "$apt/cache/archives/partial" "$apt/parts" "$dir"
[ -f "$apt/status" ] || : >"$apt/status"
options=(-o "APT::Architectures::=$(dpkg --print-architecture)" -o "APT::Architectures::=$arch"
         -o "Dir::State=$apt" -o "Dir::State::Lists=$apt/lists" -o "Dir::State::status=$apt/status"
         -o "Dir::Cache=$apt/cache" -o Debug::NoLocking=1 -q)
if ((source)); then
    mirror=$(grep -rhoE 'https?://[^ ]*/debian/?( |$)' /etc/apt/sources.list /etc/apt/sources.list.d/ 2>/dev/null |
             head -n 1 | tr -d ' ' || true)
    release=$(. /etc/os-release && echo "${VERSION_CODENAME:-bookworm}")
    echo "deb-src [signed-by=/usr/share/keyrings/debian-archive-keyring.gpg] ${mirror:-http://deb.debian.org/debian} $release main" \
        >"$apt/sources.list"
    options+=(-o "Dir::Etc::SourceList=$apt/sources.list" -o "Dir::Etc::SourceParts=$apt/parts")
fi
# apt's sandbox user could not write to the private folders.
[ "$(id -u)" -ne 0 ] || options+=(-o APT::Sandbox::User=root)
# The lists are fetched once a day at most.
if [ -z "$(find "$apt/lists" -maxdepth 1 \( -name '*Packages*' -o -name '*Sources*' \) -mtime -1 -print -quit)" ] &&
   ! apt-get "${options[@]}" update >"$apt/update.log" 2>&1; then
    tail -n 5 "$apt/update.log" >&2
    echo "cross-download: apt-get update failed for $arch" >&2
    exit 1
fi
if ((source)); then command=(source); else command=(download); fi
if ! (cd "$dir" && apt-get "${options[@]}" "${command[@]}" "$@") >"$apt/download.log" 2>&1; then
    tail -n 5 "$apt/download.log" >&2
    echo "cross-download: cannot download $*" >&2
    exit 1
fi
