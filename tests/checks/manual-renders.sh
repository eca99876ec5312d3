#!/bin/sh
# manual-renders.sh PAGE...: each manual page, English and French, renders
# without a single warning from groff, and all six are there.
[ $# -eq 6 ] || { echo "only $# manual pages"; exit 1; }
for page; do
    out=$(groff -k -man -Tutf8 -ww "$page" 2>&1 >/dev/null) && [ -z "$out" ] || { echo "$page: $out"; exit 1; }
done
