#!/usr/bin/env bash
# tools/cross-sysroot.sh DEBIAN-ARCH FOLDER [PACKAGE...]
# Unpacks Debian's packages of PACKAGE... for DEBIAN-ARCH (arm64, armhf,
# i386, ppc64el, s390x), by default the target's GoogleTest and libvterm,
# into build/sysroot/FOLDER, where the cross toolchain
# (cmake/linux-cross.cmake) finds them; FOLDER is the target's triple. The
# packages are downloaded by tools/cross-download.sh, which installs
# nothing and changes neither dpkg's architectures nor the system's lists;
# `dpkg-deb -x` unpacks each.
#
# --source TRIPLE in place of the packages: for a target that Debian 12 has
# no packages for (riscv64), builds libvterm from Debian's source package
# with TRIPLE-gcc into the folder, as a static library with its pkg-config
# file; the preset builds GoogleTest from its sources itself.
#
# Ends with 1, saying why, when they cannot be had.
set -euo pipefail
cd "$(dirname "$0")/.."
arch=$1 folder=$2
shift 2
root=$PWD/build/sysroot/$folder
[ -f "$root/.done" ] && exit 0
rm -rf "$root"
if [ "${1:-}" = --source ]; then
    triple=$2
    src=build/sysroot/src-$arch
    rm -rf "$src"
    tools/cross-download.sh --source "$arch" "$src" libvterm
    dir=$(find "$src" -mindepth 1 -maxdepth 1 -type d -name 'libvterm-*' | head -n 1)
    [ -n "$dir" ] || { echo "cross-sysroot: Debian's source of libvterm did not unpack" >&2; exit 1; }
    # The library is its src/*.c (the encoding tables come made, as .inc),
    # which need nothing but the C library: no libtool, no configure.
    lib=$root/usr/lib/$triple
    mkdir -p "$lib/pkgconfig" "$root/usr/include" "$dir/objects"
    for c in "$dir"/src/*.c; do
        "$triple-gcc" -O2 -std=c99 -fPIC -I"$dir/include" -c "$c" -o "$dir/objects/$(basename "$c" .c).o"
    done
    "$triple-ar" rcs "$lib/libvterm.a" "$dir"/objects/*.o
    cp "$dir"/include/*.h "$root/usr/include/"
    version=$(sed -n 's/^Version: *\([0-9.]*\).*/\1/p' "$dir"/../*.dsc | head -n 1)
    printf '%s\n' "prefix=/usr" "libdir=\${prefix}/lib/$triple" "includedir=\${prefix}/include" "" \
        "Name: vterm" "Description: Abstract VT220/xterm/ECMA-48 emulation library" "Version: $version" \
        "Libs: -L\${libdir} -lvterm" "Cflags: -I\${includedir}" >"$lib/pkgconfig/vterm.pc"
else
    (($#)) || set -- "libvterm-dev:$arch" "libvterm0:$arch" "libgtest-dev:$arch"
    debs=build/sysroot/debs-$folder
    rm -rf "$debs"
    tools/cross-download.sh "$arch" "$debs" "$@"
    mkdir -p "$root"
    for deb in "$debs"/*.deb; do dpkg-deb -x "$deb" "$root"; done
fi
touch "$root/.done"
