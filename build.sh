#!/usr/bin/env bash
# Builds tavikone (installing cmake, g++ and make where they are missing)
# and converts the bitmap that the repository ships into sample.pal and
# sample.raw.
set -euo pipefail
cd "$(dirname "$0")"
. tools/need-packages.sh
tools=()
for t in cmake g++ make; do command -v "$t" >/dev/null || tools+=("$t"); done
((${#tools[@]} == 0)) || need_packages "${tools[@]}"
cmake -S . -B build >/dev/null
cmake --build build -j "$(nproc)"
./build/tavikone samples/sample.bmp sample.pal sample.raw
