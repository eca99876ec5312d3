#!/usr/bin/env bash
# Installs what the tests need where it is missing, then runs every test:
# the optimised build, the same suite under AddressSanitizer and
# UndefinedBehaviorSanitizer, a bounded fuzz run (FUZZ_SECONDS, 60 by
# default; 0 skips it, and then AFL++ is not installed), the Debian package
# with lintian, and last the README's quick start in a new minimal Debian
# root (tests/clean-root.sh; CLEAN_ROOT=0 skips it).
set -euo pipefail
cd "$(dirname "$0")/.."
. tools/need-packages.sh

fuzz_seconds=${FUZZ_SECONDS:-60}
packages=(cmake g++ make pkg-config libgtest-dev libvterm-dev groff-base bsdextrautils dosfstools
          python3 python3-pil imagemagick graphicsmagick ffmpeg netpbm dpkg-dev debhelper lintian file)
# AFL++'s compiler needs clang's sanitizer runtime, which it only recommends.
((fuzz_seconds == 0)) || packages+=(afl++ libclang-rt-14-dev)
# The clean root is made by mmdebstrap, and only by root.
[ "${CLEAN_ROOT:-1}" = 0 ] || [ "$(id -u)" -ne 0 ] || packages+=(mmdebstrap)
need_packages "${packages[@]}"

jobs=$(nproc)
for preset in release sanitize; do
    echo "== $preset build"
    cmake --preset "$preset" >/dev/null
    cmake --build --preset "$preset" -j "$jobs"
    ctest --preset "$preset" -j "$jobs"
done

# The Windows program, cross-built with mingw-w64 and tested under wine;
# WINDOWS=0 skips it, and then mingw-w64 and wine are not installed.
if [ "${WINDOWS:-1}" != 0 ]; then
    need_packages mingw-w64 wine64 wine googletest
    echo "== windows build"
    cmake --preset windows >/dev/null
    cmake --build --preset windows -j "$jobs"
    # About one full run in ten, one start of a program under wine ends
    # with status 1 before it runs, in a different test each time; a test
    # that fails is run once more, and fails the suite when it fails again.
    ctest --preset windows -j "$jobs" --repeat until-pass:2
fi

tests/fuzz.sh "$fuzz_seconds"

# The other targets: ARM and big-endian builds tested under qemu-user, and
# clang with libc++ (tests/cross.sh, which says why when it skips one);
# CROSS=0 skips them, and the ARM packages below.
if [ "${CROSS:-1}" != 0 ]; then
    for target in aarch64 armhf s390x clang-libcxx; do
        tests/cross.sh "$target" || [ $? -eq 77 ]
    done
fi

echo "== Debian package"
tests/package.sh

echo "== clean root"
tests/clean-root.sh
