#!/usr/bin/env bash
# Fuzzes the whole program with AFL++ for a bounded time (seconds, the first
# argument): the binary is built with AFL's instrumentation and with
# AddressSanitizer and UndefinedBehaviorSanitizer, and runs with no terminal
# on every input as the bitmap. Fails on any crash, hang or sanitizer report.
set -euo pipefail
seconds=${1:-60}
[ "$seconds" -gt 0 ] || exit 0
cd "$(dirname "$0")/.."

build=build/fuzz
CC=afl-clang-fast CXX=afl-clang-fast++ cmake -S . -B "$build" \
    -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTAVIKONE_SANITIZE=ON -DTAVIKONE_TESTS=OFF >/dev/null
cmake --build "$build" -j "$(nproc)" --target tavikone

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
# A new session: the program must not find the caller's terminal.
setsid -w afl-fuzz -i tests/fuzz-seeds -o "$work/out" -V "$seconds" -t 2000 -G "$max_input" -m none \
    -- "$build/tavikone" @@ "$work/out.pal" "$work/out.raw" </dev/null >"$work/log" 2>&1 || {
    tail -n 30 "$work/log"
    exit 1
}

stats="$work/out/default/fuzzer_stats"
value() { awk -F' *: *' -v k="$1" '$1 == k { print $2 }' "$stats"; }
crashes=$(find "$work/out/default/crashes" -type f ! -name README.txt | wc -l)
hangs=$(find "$work/out/default/hangs" -type f | wc -l)
echo "fuzz: $(value execs_done) inputs executed in ${seconds} s, $(value corpus_count) in the corpus, $crashes crashes, $hangs hangs"
if [ "$crashes" -ne 0 ] || [ "$hangs" -ne 0 ]; then
    mkdir -p build/fuzz-findings
    cp -r "$work/out/default/crashes" "$work/out/default/hangs" build/fuzz-findings/
    echo "fuzz: findings kept in build/fuzz-findings"
    exit 1
fi
