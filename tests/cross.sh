#!/usr/bin/env bash
# tests/cross.sh TARGET: builds one of the other targets' presets and runs
# its tests.
#   aarch64, armhf, s390x, Debian's cross compiler, the target's GoogleTest
#   i386, ppc64el          and libvterm unpacked from Debian's packages for
#                          it (tools/cross-sysroot.sh), the tests run under
#                          qemu-user; i386's with the host's own 32-bit C
#                          library and C++ runtime (libc6-i386,
#                          lib32stdc++6)
#   riscv64                the same, but Debian 12 has no riscv64 packages:
#                          GoogleTest is built from its sources (googletest)
#                          and libvterm from Debian's source package
#   clang-libcxx           clang with libc++, natively
# Installs what the target needs where it is missing. Ends with 0 when the
# tests pass, 77 with the reason on the last line when the target cannot be
# built here (no apt-get for a missing package, no access to Debian's
# packages of that architecture, a host that is not x86-64 for qemu), and
# 1 when a test fails (under qemu: fails again when it runs a second time).
# JOBS sets how many jobs build and test at once (nproc by default).
set -euo pipefail
cd "$(dirname "$0")/.."
. tools/need-packages.sh
target=$1
skip() { echo "$target: skipped: $*"; exit 77; }

case $target in
aarch64) arch=arm64 triple=aarch64-linux-gnu qemu=aarch64 ;;
armhf) arch=armhf triple=arm-linux-gnueabihf qemu=arm ;;
s390x) arch=s390x triple=s390x-linux-gnu qemu=s390x ;;
i386) arch=i386 triple=i686-linux-gnu qemu=i386 ;;
ppc64el) arch=ppc64el triple=powerpc64le-linux-gnu qemu=ppc64le ;;
riscv64) arch=riscv64 triple=riscv64-linux-gnu qemu=riscv64 ;;
clang-libcxx) arch= ;;
*) echo "cross.sh: unknown target $target" >&2; exit 2 ;;
esac

need_packages cmake make pkg-config libgtest-dev libvterm-dev || skip "cannot install cmake, make, pkg-config, libgtest-dev and libvterm-dev"
if [ -n "$arch" ]; then
    [ "$(uname -m)" = x86_64 ] || skip "qemu's call numbers that the tests read are an x86-64 host's, and this host is $(uname -m)"
    need_packages "g++-$triple" qemu-user-static || skip "cannot install g++-$triple and qemu-user-static"
    command -v "qemu-$qemu-static" >/dev/null || skip "qemu-$qemu-static is missing"
    case $target in
    i386) need_packages libc6-i386 lib32stdc++6 || skip "cannot install libc6-i386 and lib32stdc++6" ;;
    esac
    if [ "$target" = riscv64 ]; then
        need_packages googletest dpkg-dev || skip "cannot install googletest and dpkg-dev"
        tools/cross-sysroot.sh "$arch" "$triple" --source "$triple" || skip "cannot download and build libvterm's source"
    else
        tools/cross-sysroot.sh "$arch" "$triple" || skip "cannot download libvterm and GoogleTest for $arch"
    fi
else
    need_packages clang libc++-dev libc++abi-dev googletest || skip "cannot install clang, libc++-dev, libc++abi-dev and googletest"
fi

jobs=${JOBS:-$(nproc)}
echo "== $target build"
cmake --preset "$target" >/dev/null
cmake --build --preset "$target" -j "$jobs"
# Then says why the skipped tests were.
junit=$PWD/build/$target/tests.xml
rm -f "$junit"
status=0
ctest --preset "$target" -j "$jobs" --output-junit "$junit" || status=$?
[ ! -f "$junit" ] || python3 tests/skipped.py "$junit"
# Under qemu-user a run at times loses a signal or stalls past a test's
# deadline when the machine is loaded, where the same program passes
# natively and on the next run. The tests that failed run once more, one
# at a time, and each one that needed it is named: the native suites run
# every test once, so the program's own faults still fail there.
failedList=build/$target/Testing/Temporary/LastTestsFailed.log
if [ "$status" -ne 0 ] && [ -n "$arch" ] && [ -s "$failedList" ]; then
    echo "== $target: once more under qemu, one at a time:"
    sed 's/^[0-9]*:/  /' "$failedList"
    status=0
    ctest --preset "$target" --rerun-failed || status=$?
    ((status != 0)) || echo "== $target: each of them passed on its second run"
fi
# An x86-64 kernel runs i386 programs itself. The suite goes through qemu as
# on every other target (its harness reads qemu's call numbers, and the
# kernel may have no 32-bit support); the program also converts the sample
# under the kernel's own 32-bit calls, as under qemu.
if [ "$target" = i386 ]; then
    native=$(mktemp -d) sample=$PWD/samples/sample.bmp
    mkdir "$native/kernel" "$native/qemu"
    if ! "build/$target/tavikone" --version >/dev/null 2>&1; then
        echo "  skipped i386 without qemu: this kernel does not run 32-bit x86 programs"
    else
        for how in kernel qemu; do
            run=("$PWD/build/$target/tavikone")
            [ "$how" = kernel ] || run=("$(command -v qemu-i386-static)" -L / "${run[@]}")
            ran=0
            (cd "$native/$how" && env -i TERM=dumb "${run[@]}" "$sample" a.pal a.raw </dev/null >screen 2>&1) || ran=$?
            echo "status $ran" >>"$native/$how/screen"
        done
        if diff -r "$native/qemu" "$native/kernel"; then
            echo "== $target: the program converts the sample on the kernel's own 32-bit calls as under qemu"
        else
            echo "== $target: run on the kernel's own 32-bit calls, the program writes otherwise than under qemu"
            status=1
        fi
    fi
    rm -rf "$native"
fi
exit "$status"
