#!/usr/bin/env bash
# bench/many-files.sh [TAVIKONE] [FILES] [ROUNDS]
# Files per second for many small bitmaps, one core against every core, in
# one run: FILES copies of the 32 x 16 sample (10,000 by default) are
# converted by the README's recipe with xargs -P 1 and with
# xargs -P "$(nproc)", in rounds whose order turns (5 by default). Every
# run writes new outputs. Prints each round, then the medians and their
# ratio.
set -euo pipefail
cd "$(dirname "$0")/.."
tavikone=$(realpath "${1:-build/release/tavikone}")
files=${2:-10000}
rounds=${3:-5}
work=$(mktemp -d "${BENCH_DIR:-${TMPDIR:-/tmp}}/many-files.XXXXXX")
trap 'rm -rf "$work"' EXIT
mkdir "$work/in"
for ((i = 0; i < files; i++)); do cp samples/sample.bmp "$work/in/$i.bmp"; done

# run JOBS: the README's recipe over the tree, with JOBS at a time; prints
# the seconds it took.
run() {
    find "$work/in" -name '*.pal' -delete -o -name '*.raw' -delete -o -name '*.log' -delete
    local start end
    start=$(date +%s.%N)
    find "$work/in" -name '*.bmp' -print0 | PATH=$(dirname "$tavikone"):$PATH xargs -0 -P "$1" -n 1 sh -c '
        trap : INT
        f=$1 b=${1%.bmp}
        TERM=dumb tavikone "$f" "$b.pal" "$b.raw" </dev/null >"$b.log" 2>&1 && exit
        s=$?
        rm -f "$b.pal" "$b.raw"
        [ $s -eq 255 ] && { echo "interrupted: $f"; exit 255; }
        echo "failed ($s): $f"
    ' sh >"$work/failed.log"
    end=$(date +%s.%N)
    [ ! -s "$work/failed.log" ] || { cat "$work/failed.log"; exit 1; }
    [ "$(find "$work/in" -name '*.raw' | wc -l)" -eq "$files" ] || { echo "not every file converted"; exit 1; }
    awk -v a="$start" -v b="$end" 'BEGIN { print b - a }'
}
rate() { awk -v n="$files" -v t="$1" 'BEGIN { printf "%.0f", n / t }'; }

cores=$(nproc)
one=() all=()
for ((r = 0; r < rounds; r++)); do
    if ((r % 2 == 0)); then a=$(run 1); b=$(run "$cores"); else b=$(run "$cores"); a=$(run 1); fi
    one+=("$a") all+=("$b")
    echo "round $((r + 1)): one core $(rate "$a") files/s, $cores cores $(rate "$b") files/s"
done
median() { printf '%s\n' "$@" | sort -g | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
m1=$(median "${one[@]}") ma=$(median "${all[@]}")
echo "median: one core $(rate "$m1") files/s, $cores cores $(rate "$ma") files/s," \
    "$(awk -v a="$m1" -v b="$ma" 'BEGIN { printf "%.1f", a / b }') times as many"
