#!/usr/bin/env bash
# tests/static.sh: the static programs (presets static and static-aarch64).
#   1. builds the static preset and runs the suite against it; the tests
#      that preload the fault injector skip there, saying why;
#   2. both static programs have no program interpreter (PT_INTERP), so
#      that nothing is loaded at run time;
#   3. as root: runs the static tavikone in an empty root (the program, the
#      bitmap and /dev/null, nothing else: no shell, no libraries), in new
#      mount, network and process namespaces (unshare, chroot), and
#      compares its screen, status and files with the dynamic build's
#      (preset release) on the same arguments, for a conversion, a bitmap
#      that is missing and --version; the same for tavikone-view's PNG and
#      BMP;
#   4. as root, with mmdebstrap and Debian's mirror at hand: in a Debian 11
#      root (mmdebstrap --variant=essential bullseye, kept in
#      build/bullseye-root for the next run), the dynamic programs do not
#      start (they need a newer C library) and the static ones convert and
#      draw as on this system;
#   5. with qemu-aarch64-static: the static-aarch64 programs, run without
#      any library root, write what the x86-64 ones write.
# A check that this system cannot make is skipped, with its reason on a
# line of its own ("  skipped NAME: why"). Ends with 0 when every check
# made passes, 1 when one fails, 77 when the static build cannot be made.
set -euo pipefail
cd "$(dirname "$0")/.."
. tools/need-packages.sh
need_packages cmake g++ make pkg-config libgtest-dev libvterm-dev libpng-dev zlib1g-dev binutils ||
    { echo "static: skipped: cannot install the static build's packages"; exit 77; }

jobs=${JOBS:-$(nproc)}
failures=0
fail() { echo "static: $*"; failures=$((failures + 1)); }
skipped() { echo "  skipped $1: $2"; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

echo "== static build"
cmake --preset static >/dev/null
cmake --build --preset static -j "$jobs"
junit=$PWD/build/static/tests.xml
rm -f "$junit"
ctest --preset static -j "$jobs" --output-junit "$junit" || fail "the suite failed against the static build"
[ ! -f "$junit" ] || python3 tests/skipped.py "$junit"
# The dynamic programs the static ones are compared with.
cmake --preset release >/dev/null
cmake --build --preset release -j "$jobs" --target tavikone tavikone-view
static=$PWD/build/static dynamic=$PWD/build/release

for p in tavikone tavikone-view; do
    if readelf -lW "$static/$p" | grep -q INTERP; then fail "$p has a program interpreter: it is not static"; fi
    readelf -lW "$dynamic/$p" | grep -q INTERP || fail "the dynamic $p has no program interpreter"
done

# run OUT ROOT PROGRAM ARG...: runs PROGRAM with ARG... and an empty
# environment, its input /dev/null: in the folder OUT when ROOT is empty,
# else chrooted into ROOT (PROGRAM a path inside it), whose files are then
# copied to OUT. Writes OUT/screen (standard output and error) and
# OUT/status.
run() {
    local out=$1 root=$2 status=0
    shift 2
    if [ -z "$root" ]; then
        (cd "$out" && env -i "$@" </dev/null >screen 2>&1) || status=$?
    else
        env -i unshare --mount --net --ipc --uts --pid --fork \
            sh -c 'mount --bind /dev/null "$0/dev/null" && exec chroot "$0" "$@"' "$root" "$@" \
            </dev/null >"$out/screen" 2>&1 || status=$?
        find "$root" -maxdepth 1 -type f -exec cp {} "$out/" \;
    fi
    echo "$status" >"$out/status"
}

# same WHAT DIR-A DIR-B FILE...: the two runs' FILEs are byte for byte alike.
same() {
    local what=$1 a=$2 b=$3 f
    shift 3
    for f in "$@"; do
        if ! cmp -s "$a/$f" "$b/$f"; then
            fail "$what: $f differs from the dynamic build's"
            case $f in
            screen | status) diff "$b/$f" "$a/$f" | head -n 10 || true ;;
            *) cmp "$b/$f" "$a/$f" 2>&1 | head -n 1 || true ;;
            esac
        fi
    done
}

# compare WHAT ROOT PREFIX: runs each case with the programs at PREFIX
# (inside ROOT, which holds the sample as in.bmp) and with the dynamic
# ones in a folder of their own, and compares.
compare() {
    local what=$1 root=$2 prefix=$3 host guest width
    host=$(mktemp -d -p "$work") guest=$(mktemp -d -p "$work")
    cp samples/sample.bmp "$host/in.bmp"
    run "$host" "" "$dynamic/tavikone" in.bmp out.pal out.raw
    grep -q "^fin" "$host/screen" || fail "$what: the dynamic program did not convert the sample"
    run "$guest" "$root" "$prefix/tavikone" in.bmp out.pal out.raw
    same "$what, conversion" "$guest" "$host" screen status out.pal out.raw
    run "$host" "" "$dynamic/tavikone" missing.bmp m.pal m.raw
    run "$guest" "$root" "$prefix/tavikone" missing.bmp m.pal m.raw
    same "$what, a missing bitmap" "$guest" "$host" screen status
    run "$host" "" "$dynamic/tavikone" --version
    run "$guest" "$root" "$prefix/tavikone" --version
    same "$what, --version" "$guest" "$host" screen status
    if [ ! -x "$root$prefix/tavikone-view" ]; then
        echo "static: $what: the static tavikone writes what the dynamic one writes"
        return 0
    fi
    width=$(python3 -c 'import struct,sys; print(struct.unpack("<i", open(sys.argv[1],"rb").read()[18:22])[0])' samples/sample.bmp)
    for picture in out.png out.bmp; do
        run "$host" "" "$dynamic/tavikone-view" out.pal out.raw "$width" "$picture"
        run "$guest" "$root" "$prefix/tavikone-view" out.pal out.raw "$width" "$picture"
        same "$what, tavikone-view to $picture" "$guest" "$host" screen status "$picture"
    done
    echo "static: $what: the static programs write what the dynamic ones write"
}

# A root of only the sample, /dev/null and the programs named.
emptyRoot() {
    local root=$1 p
    shift
    mkdir -p "$root/dev"
    : >"$root/dev/null"
    cp samples/sample.bmp "$root/in.bmp"
    for p in "$@"; do cp "$p" "$root/"; done
}

if [ "$(id -u)" -ne 0 ]; then
    skipped "empty root" "chroot and unshare need root"
    skipped "Debian 11 root" "chroot and mmdebstrap need root"
else
    emptyRoot "$work/empty" "$static/tavikone"
    compare "empty root" "$work/empty" ""
    # tavikone-view in a root of its own, as empty.
    emptyRoot "$work/empty-view" "$static/tavikone" "$static/tavikone-view"
    compare "empty root, with the viewer" "$work/empty-view" ""

    bullseye=build/bullseye-root
    if [ ! -x "$bullseye/bin/sh" ]; then
        rm -rf "$bullseye"
        if ! command -v mmdebstrap >/dev/null; then
            skipped "Debian 11 root" "mmdebstrap is not installed"
        elif ! mmdebstrap --variant=essential bullseye "$bullseye" >"$work/mmdebstrap.log" 2>&1; then
            tail -n 5 "$work/mmdebstrap.log"
            rm -rf "$bullseye"
            skipped "Debian 11 root" "mmdebstrap cannot make a Debian 11 root here (no way to its mirror?)"
        fi
    fi
    if [ -x "$bullseye/bin/sh" ]; then
        old=$work/bullseye
        cp -a "$bullseye" "$old"
        mkdir -p "$old/dynamic" "$old/static"
        cp "$dynamic/tavikone" "$dynamic/tavikone-view" "$old/dynamic/"
        cp "$static/tavikone" "$static/tavikone-view" "$old/static/"
        cp samples/sample.bmp "$old/in.bmp"
        for p in tavikone tavikone-view; do
            mkdir -p "$work/dynamic-$p"
            run "$work/dynamic-$p" "$old" "/dynamic/$p" --version
            if [ "$(cat "$work/dynamic-$p/status")" = 0 ]; then
                fail "the dynamic $p starts on Debian 11: the check proves nothing"
            else
                echo "static: on Debian 11 the dynamic $p does not start: $(head -n 1 "$work/dynamic-$p/screen")"
            fi
        done
        compare "Debian 11 root" "$old" /static
    fi
fi

if command -v qemu-aarch64-static >/dev/null && command -v aarch64-linux-gnu-g++ >/dev/null &&
   tools/cross-sysroot.sh arm64 aarch64-linux-gnu-static libpng-dev:arm64 zlib1g-dev:arm64; then
    cmake --preset static-aarch64 >/dev/null
    cmake --build --preset static-aarch64 -j "$jobs"
    arm=$PWD/build/static-aarch64 a=$work/arm b=$work/arm-host
    mkdir -p "$a" "$b"
    cp samples/sample.bmp "$a/in.bmp"
    cp samples/sample.bmp "$b/in.bmp"
    for p in tavikone tavikone-view; do
        file -b "$arm/$p" | grep -q "ARM aarch64.*statically linked" || fail "static-aarch64: $p is $(file -b "$arm/$p")"
    done
    run "$a" "" qemu-aarch64-static "$arm/tavikone" in.bmp out.pal out.raw
    run "$b" "" "$dynamic/tavikone" in.bmp out.pal out.raw
    same "static-aarch64" "$a" "$b" screen status out.pal out.raw
    width=$(python3 -c 'import struct,sys; print(struct.unpack("<i", open(sys.argv[1],"rb").read()[18:22])[0])' samples/sample.bmp)
    run "$a" "" qemu-aarch64-static "$arm/tavikone-view" out.pal out.raw "$width" out.png
    run "$b" "" "$dynamic/tavikone-view" out.pal out.raw "$width" out.png
    same "static-aarch64, tavikone-view" "$a" "$b" screen status out.png
    echo "static: the static-aarch64 programs, under qemu with no library root, write what the x86-64 ones write"
else
    skipped "static-aarch64" "needs qemu-aarch64-static, g++-aarch64-linux-gnu and Debian's arm64 libpng-dev and zlib1g-dev"
fi

((failures == 0)) || exit 1
