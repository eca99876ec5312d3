#!/usr/bin/env bash
# tools/build-deb.sh [DIR] [--host-arch ARCH]
# Builds the Debian package: installs what the package build needs where it
# is missing (through apt-get, with sudo when not root), runs
# `dpkg-buildpackage -us -uc -b` on a copy of this tree, so that neither the
# tree nor the directory above it gets the build's files, and puts
# tavikone_<version>_<architecture>.deb in DIR (the tree's root by
# default). Prints the package's path last.
#
# --host-arch ARCH (arm64, armhf, i386, ppc64el) cross-builds the package for ARCH with
# Debian's cross toolchain (crossbuild-essential-ARCH) and debhelper's
# cross support. The target's runtime libraries, which dpkg-shlibdeps reads
# for the package's dependencies, are downloaded as Debian's libc6:ARCH,
# libgcc-s1:ARCH and libstdc++6:ARCH and unpacked beside the build
# (tools/cross-download.sh), so that the system needs no foreign
# architecture.
set -euo pipefail
cd "$(dirname "$0")/.."
. tools/need-packages.sh
out=.
host=
while (($#)); do
    case $1 in
    --host-arch) host=$2; shift 2 ;;
    *) out=$1; shift ;;
    esac
done
out=$(realpath "$out")

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
options=(-us -uc -b)
if [ -n "$host" ] && [ "$host" != "$(dpkg --print-architecture)" ]; then
    need_packages dpkg-dev debhelper cmake make "crossbuild-essential-$host"
    tools/cross-download.sh "$host" "$work/debs" "libc6:$host" "libgcc-s1:$host" "libstdc++6:$host"
    TAVIKONE_HOST_LIBS=
    for deb in "$work"/debs/*.deb; do
        dpkg-deb -R "$deb" "$work/lib-$(dpkg-deb -f "$deb" Package)"
        TAVIKONE_HOST_LIBS+=" $work/lib-$(dpkg-deb -f "$deb" Package)"
    done
    export TAVIKONE_HOST_LIBS
    options+=(--host-arch "$host" --build-profiles=cross)
else
    need_packages dpkg-dev debhelper cmake g++ make libpng-dev
    host=$(dpkg --print-architecture)
fi
mkdir "$work/tavikone"
tar --exclude=./.git --exclude=./build --exclude='./*.deb' -cf - . | tar -C "$work/tavikone" -xf -
(cd "$work/tavikone" && dpkg-buildpackage "${options[@]}")
deb=tavikone_$(dpkg-parsechangelog -S Version)_$host.deb
cp "$work/$deb" "$out/"
echo "$out/$deb"
