#!/usr/bin/env bash
# Builds tavikone and tavikone-view (installing cmake, g++, make and
# libpng-dev where they are missing)
# and converts the bitmap that the repository ships into sample.pal and
# sample.raw.
set -euo pipefail
cd "$(dirname "$0")"
. tools/need-packages.sh
tools=()
for t in cmake g++ make; do command -v "$t" >/dev/null || tools+=("$t"); done
# tavikone-view writes PNG through libpng; without it, it still writes BMP
# and draws on the terminal.
! command -v apt-get >/dev/null || tools+=(libpng-dev)
((${#tools[@]} == 0)) || need_packages "${tools[@]}"
# The preset "default": the optimised program alone, in build/default.
cmake --preset default >/dev/null
cmake --build --preset default -j "$(nproc)"
./build/default/tavikone samples/sample.bmp sample.pal sample.raw
