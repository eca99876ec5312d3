#!/usr/bin/env bash
# Builds the Debian package: installs what the package build needs where it
# is missing (through apt-get, with sudo when not root), runs
# `dpkg-buildpackage -us -uc -b` on a copy of this tree, so that neither the
# tree nor the directory above it gets the build's files, and puts
# tavikone_<version>_<architecture>.deb in the directory given as argument
# (the tree's root by default). Prints the package's path last.
set -euo pipefail
cd "$(dirname "$0")/.."
. tools/need-packages.sh
out=$(realpath "${1:-.}")
need_packages dpkg-dev debhelper cmake g++ make

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir "$work/tavikone"
tar --exclude=./.git --exclude=./build --exclude='./*.deb' -cf - . | tar -C "$work/tavikone" -xf -
(cd "$work/tavikone" && dpkg-buildpackage -us -uc -b)
deb=tavikone_$(dpkg-parsechangelog -S Version)_$(dpkg --print-architecture).deb
cp "$work/$deb" "$out/"
echo "$out/$deb"
