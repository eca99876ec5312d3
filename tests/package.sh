#!/usr/bin/env bash
# Builds the Debian package with tools/build-deb.sh into a scratch directory
# and checks it: lintian reports no error and no warning, the package's
# version is the project's with Debian revision 1, and it holds the program,
# the fit check, their manual pages, the copyright file and the changelog, and
# nothing else; the fit check is executable.
set -euo pipefail
cd "$(dirname "$0")/.."

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
if ! bash tools/build-deb.sh "$work" >"$work/log" 2>&1; then
    tail -n 40 "$work/log"
    echo "package: the build failed"
    exit 1
fi
deb=$(tail -n 1 "$work/log")

version=$(sed -n 's/^project(tavikone VERSION \([^ ]*\) .*/\1/p' CMakeLists.txt)
failures=0
fail() { echo "package: $*"; failures=$((failures + 1)); }

[ "$(dpkg-deb -f "$deb" Version)" = "$version-1" ] ||
    fail "version $(dpkg-deb -f "$deb" Version), not $version-1 as CMakeLists.txt says"
[ "$(basename "$deb")" = "tavikone_${version}-1_$(dpkg --print-architecture).deb" ] ||
    fail "named $(basename "$deb")"

files=$(dpkg-deb -c "$deb" | awk '$1 !~ /^d/ { print $NF }' | sort)
expected=$(printf '%s\n' ./usr/bin/tavikone ./usr/bin/tavikone-bmp-fits \
    ./usr/share/doc/tavikone/changelog.Debian.gz ./usr/share/doc/tavikone/copyright \
    ./usr/share/lintian/overrides/tavikone ./usr/share/man/man1/tavikone.1.gz \
    ./usr/share/man/man1/tavikone-bmp-fits.1.gz | sort)
[ "$files" = "$expected" ] || fail "holds $(echo $files), not $(echo $expected)"
dpkg-deb -x "$deb" "$work/root"
[ -x "$work/root/usr/bin/tavikone-bmp-fits" ] &&
    "$work/root/usr/bin/tavikone-bmp-fits" samples/sample.bmp | grep -q ": converts by" ||
    fail "its tavikone-bmp-fits does not check the sample"
dpkg-deb --fsys-tarfile "$deb" | tar -xOf - ./usr/share/doc/tavikone/copyright |
    grep -q "^Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/" ||
    fail "the copyright file is not in Debian's machine-readable format"

# lintian warns about running as root; that note is no finding.
if ! lintian --fail-on error,warning "$deb" > "$work/lintian" 2>&1; then
    fail "lintian reports errors or warnings"
fi
grep -v "^running with root privileges is not recommended!$" "$work/lintian" || true

((failures == 0)) || exit 1
echo "package: $(basename "$deb") built, lintian reports no error and no warning"
