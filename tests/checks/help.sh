#!/bin/sh
# help.sh PROGRAM README: the README shows what PROGRAM --help prints, line
# for line, in the code block that follows its line "$ tavikone --help".
shown=$(awk '/^\$ tavikone --help$/ { on = 1; next } on && /^```/ { exit } on' "$2")
[ -n "$shown" ] || { echo "$2 shows no output of tavikone --help"; exit 1; }
printed=$("$1" --help </dev/null) || { echo "$1 --help ended with status $?"; exit 1; }
[ "$shown" = "$printed" ] && exit 0
echo "$2 shows another --help than the program prints:"
printf '%s\n' "$printed" >"${TMPDIR:-/tmp}/help.$$"
printf '%s\n' "$shown" | diff - "${TMPDIR:-/tmp}/help.$$"
rm -f "${TMPDIR:-/tmp}/help.$$"
exit 1
