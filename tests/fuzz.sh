#!/usr/bin/env bash
# Fuzzes both programs with AFL++ for a bounded time (seconds, the first
# argument; the viewer's, the second, defaults to the same): the binaries
# are built with AFL's instrumentation and with AddressSanitizer and
# UndefinedBehaviorSanitizer, and run with no terminal. tavikone takes
# every input as the bitmap; tavikone-view takes it as the pixel file,
# three pixels wide (so that BMP rows are padded), and writes a PNG for
# half its time and a BMP for the other half. Fails on any crash, hang or
# sanitizer report.
set -euo pipefail
seconds=${1:-60}
view_seconds=${2:-$seconds}
[ "$seconds" -gt 0 ] || exit 0
cd "$(dirname "$0")/.."

build=build/fuzz
CC=afl-clang-fast CXX=afl-clang-fast++ cmake -S . -B "$build" \
    -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTAVIKONE_SANITIZE=ON -DTAVIKONE_TESTS=OFF >/dev/null
cmake --build "$build" -j "$(nproc)" --target tavikone tavikone-view

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
export AFL_SKIP_CPUFREQ=1 AFL_NO_UI=1 AFL_I_DONT_CARE_ABOUT_MISSING_CRASHES=1 AFL_QUIET=1
export TERM=dumb
# Inputs are kept to 64 KiB: a bitmap one pixel wide is one row per byte,
# and at AFL's default of 1 MiB such an input nears the 2 s hang limit on a
# slow machine. 64 KiB covers every header and palette case and many rows.
max_input=65536
# An RLE8 stream of a few bytes may declare an image of gigabytes, all of
# it pixels never set (0): the pixel file is cut at 8 MiB, where the write
# fails and is reported (SIGXFSZ is ignored), so that such an input is no
# hang.
ulimit -f 8192

# fuzz NAME SECONDS SEEDS COMMAND...: one AFL run, its findings counted.
status=0
fuzz() {
    local name=$1 time=$2 seeds=$3
    shift 3
    [ "$time" -gt 0 ] || return 0
    local out="$work/$name"
    # A new session: the program must not find the caller's terminal.
    setsid -w afl-fuzz -i "$seeds" -o "$out" -V "$time" -t 2000 -G "$max_input" -m none \
        -- "$@" </dev/null >"$work/$name.log" 2>&1 || {
        tail -n 30 "$work/$name.log"
        status=1
        return 0
    }
    local stats="$out/default/fuzzer_stats"
    value() { awk -F' *: *' -v k="$1" '$1 == k { print $2 }' "$stats"; }
    local crashes hangs
    crashes=$(find "$out/default/crashes" -type f ! -name README.txt | wc -l)
    hangs=$(find "$out/default/hangs" -type f | wc -l)
    echo "fuzz $name: $(value execs_done) inputs executed in ${time} s, $(value corpus_count) in the corpus, $crashes crashes, $hangs hangs"
    if [ "$crashes" -ne 0 ] || [ "$hangs" -ne 0 ]; then
        mkdir -p "build/fuzz-findings/$name"
        cp -r "$out/default/crashes" "$out/default/hangs" "build/fuzz-findings/$name/"
        echo "fuzz $name: findings kept in build/fuzz-findings/$name"
        status=1
    fi
}

fuzz tavikone "$seconds" tests/fuzz-seeds "$build/tavikone" @@ "$work/out.pal" "$work/out.raw"
# The viewer's palette: every entry a different colour.
python3 -c 'import sys; sys.stdout.buffer.write(bytes(range(256)) * 3)' >"$work/view.pal"
fuzz view-png $((view_seconds / 2)) tests/fuzz-view-seeds "$build/tavikone-view" "$work/view.pal" @@ 3 "$work/out.png"
fuzz view-bmp $((view_seconds - view_seconds / 2)) tests/fuzz-view-seeds "$build/tavikone-view" "$work/view.pal" @@ 3 "$work/out.bmp"
exit "$status"
