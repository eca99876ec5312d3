#!/bin/sh
# manual-screen.sh PAGE PROGRESS: the rendered page shows the progress line
# once, as PROGRESS (its number in the language's quotation marks), and the
# two blank rows the program leaves after its title before the first
# question. Run in a UTF-8 locale: in the C locale col turns each byte of a
# quotation mark into a character of its own.
groff -k -man -Tutf8 "$1" 2>/dev/null | col -bx | awk -v progress="$2" '
    index($0, progress) { n++ }
    /BMP to PAL\+RAW - par tavikone/ { t = NR }
    t && NR == t + 1 && $0 == "" { b++ }
    t && NR == t + 2 && $0 == "" { b++ }
    t && NR == t + 3 && /Taille X: 320/ { b++ }
    END { exit !(n == 1 && b == 3) }'
