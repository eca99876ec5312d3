#!/bin/sh
# install-program.sh BUILD SOURCE [RUN]: installing the build puts the
# program and its manual pages, English and French, where a Unix system
# looks for them, the fit check as tavikone-bmp-fits with its own page, and
# the licence beside the documentation; what is installed runs. RUN starts a
# program of the build's processor (qemu and its options for another one),
# and is empty on this machine's own.
build=$1 source=$2 run=${3:-}
d=$(mktemp -d) || exit 1
cmake --install "$build" --prefix "$d" >/dev/null &&
    test -x "$d/bin/tavikone" &&
    test -f "$d/share/man/man1/tavikone.1" &&
    test -f "$d/share/man/fr/man1/tavikone.1" &&
    test -f "$d/share/man/fr/man1/tavikone-bmp-fits.1" &&
    ! grep -q 'Commandes utilisateur' "$d/share/man/man1/tavikone.1" &&
    setsid -w env TERM=dumb $run "$d/bin/tavikone" </dev/null | grep -q 'tavikone BMPfile.bmp' &&
    test -f "$d/share/man/man1/tavikone-bmp-fits.1" &&
    cmp -s "$source/LICENSE" "$d/share/doc/tavikone/LICENSE" &&
    "$d/bin/tavikone-bmp-fits" "$source/samples/sample.bmp" | grep -q ': converts by' &&
    { "$d/bin/tavikone-bmp-fits" 2>&1; true; } | grep -qx 'usage: tavikone-bmp-fits FILE...'
rc=$?
rm -rf "$d"
exit $rc
