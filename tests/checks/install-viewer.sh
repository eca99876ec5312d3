#!/bin/sh
# install-viewer.sh BUILD VERSION [RUN]: installing the build puts the viewer
# beside the fit check, its English page in man1 and its French one in
# fr/man1, and the installed viewer gives VERSION. RUN starts a program of
# the build's processor, as for install-program.sh.
build=$1 version=$2 run=${3:-}
d=$(mktemp -d) || exit 1
cmake --install "$build" --prefix "$d" >/dev/null &&
    test -x "$d/bin/tavikone-view" &&
    test -x "$d/bin/tavikone-bmp-fits" &&
    grep -q '^\.SH NAME' "$d/share/man/man1/tavikone-view.1" &&
    grep -q '^\.SH NOM' "$d/share/man/fr/man1/tavikone-view.1" &&
    $run "$d/bin/tavikone-view" --version | grep -qx "tavikone-view $version"
rc=$?
rm -rf "$d"
exit $rc
