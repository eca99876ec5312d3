#!/usr/bin/env bash
# Installs what the tests need where it is missing, then runs every test:
# the optimised build, the same suite under AddressSanitizer and
# UndefinedBehaviorSanitizer, and a bounded fuzz run (FUZZ_SECONDS, 60 by
# default; 0 skips it).
set -euo pipefail
cd "$(dirname "$0")/.."

packages=(cmake g++ make pkg-config libgtest-dev libvterm-dev afl++ groff-base)
missing=()
for p in "${packages[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if ((${#missing[@]})); then
    sudo=""
    [ "$(id -u)" -eq 0 ] || sudo=sudo
    $sudo apt-get update -q
    $sudo env DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends "${missing[@]}"
fi

jobs=$(nproc)
for preset in release sanitize; do
    echo "== $preset build"
    cmake --preset "$preset" >/dev/null
    cmake --build --preset "$preset" -j "$jobs"
    ctest --preset "$preset" -j "$jobs"
done

tests/fuzz.sh "${FUZZ_SECONDS:-60}"
