#!/usr/bin/env bash
# Installs what the tests need where it is missing, then runs every part of
# the suite: the optimised build, the same suite under AddressSanitizer and
# UndefinedBehaviorSanitizer, the Windows program under wine (WINDOWS=0
# skips it, and then mingw-w64 and wine are not installed), a bounded fuzz
# run (FUZZ_SECONDS, 60 by default; 0 skips it, and then AFL++ is not
# installed), the ARM, big-endian and clang/libc++ builds (tests/cross.sh;
# CROSS=0 skips them), the Debian packages with lintian, and last the README's quick
# start in a new minimal Debian root (tests/clean-root.sh; CLEAN_ROOT=0
# skips it). A part that fails does not stop the later ones; the run ends
# with one line per part (passed, failed, or skipped and why) and fails
# when any part failed. Tests that are skipped say why as they go.
set -euo pipefail
cd "$(dirname "$0")/.."
. tools/need-packages.sh

fuzz_seconds=${FUZZ_SECONDS:-60}
packages=(cmake g++ make pkg-config libgtest-dev libvterm-dev libpng-dev groff-base bsdextrautils dosfstools bindfs time
          python3 python3-pil imagemagick graphicsmagick ffmpeg netpbm dpkg-dev debhelper lintian file)
# AFL++'s compiler needs clang's sanitizer runtime, which it only recommends.
((fuzz_seconds == 0)) || packages+=(afl++ libclang-rt-14-dev)
# The clean root is made by mmdebstrap, and only by root.
[ "${CLEAN_ROOT:-1}" = 0 ] || [ "$(id -u)" -ne 0 ] || packages+=(mmdebstrap)
[ "${WINDOWS:-1}" = 0 ] || packages+=(mingw-w64 wine64 wine googletest)
need_packages "${packages[@]}"

jobs=$(nproc)
summary=()
failed=0

# part NAME COMMAND...: runs one part of the suite and records its outcome
# for the summary: passed, failed with the command's status, or skipped
# when the command ends with status 77, for the reason its last line gives.
# A part that passes with skipped tests says how many.
part() {
    local name=$1 status log
    shift
    log=$(mktemp)
    echo "== $name"
    set +e
    (set -e; "$@") 2>&1 | tee "$log"
    status=${PIPESTATUS[0]}
    set -e
    local skipped
    skipped=$(grep -c '^  skipped ' "$log" || true)
    case $status in
    0) case $skipped in
       0) summary+=("$name: passed") ;;
       1) summary+=("$name: passed, 1 test skipped (the reason is above)") ;;
       *) summary+=("$name: passed, $skipped tests skipped (the reasons are above)") ;;
       esac ;;
    77) summary+=("$name: skipped: $(grep -v '^[[:space:]]*$' "$log" | tail -n 1 | sed 's/^.*skipped: //')") ;;
    *) summary+=("$name: failed (status $status)"); failed=1 ;;
    esac
    rm -f "$log"
}

# skip NAME REASON: a part left out.
skip() { summary+=("$1: skipped: $2"); }

# Builds a preset and runs its tests; then says why the skipped tests were.
build_and_test() {
    cmake --preset "$1" >/dev/null
    cmake --build --preset "$1" -j "$jobs"
    local junit=$PWD/build/$1/tests.xml status=0
    rm -f "$junit"
    ctest --preset "$1" -j "$jobs" --output-junit "$junit" "${@:2}" || status=$?
    [ ! -f "$junit" ] || python3 tests/skipped.py "$junit"
    return "$status"
}

part release build_and_test release
part sanitize build_and_test sanitize
# The Windows program, cross-built with mingw-w64 and tested under wine.
# Each test runs once: a retry would hide the program's own failures too.
if [ "${WINDOWS:-1}" != 0 ]; then part windows build_and_test windows; else skip windows "WINDOWS=0"; fi
if ((fuzz_seconds > 0)); then part fuzz tests/fuzz.sh "$fuzz_seconds"; else skip fuzz "FUZZ_SECONDS=0"; fi
# The other targets: ARM and big-endian builds tested under qemu-user, and
# clang with libc++ (tests/cross.sh, which says why when it skips one);
# CROSS=0 skips them, and the ARM packages.
for target in aarch64 armhf s390x clang-libcxx; do
    if [ "${CROSS:-1}" != 0 ]; then part "$target" tests/cross.sh "$target"; else skip "$target" "CROSS=0"; fi
done
part package tests/package.sh
part "clean root" tests/clean-root.sh

echo "== summary"
printf '%s\n' "${summary[@]}"
exit "$failed"
