#!/usr/bin/env bash
# Builds the Debian package with tools/build-deb.sh into a scratch directory
# and checks it: lintian, pedantic tags included, reports nothing beyond
# what debian/tavikone.lintian-overrides explains, the package's
# version is the project's with Debian revision 1, and it holds the programs
# (the viewer included), their English manual pages in man1 and
# French ones in fr/man1, the copyright file and the changelog, and
# nothing else; the fit check is executable and checks the sample. Then the
# same for the packages cross-built for arm64, armhf, i386 and ppc64el
# (`tools/build-deb.sh --host-arch`), whose program must be built for that
# processor; CROSS=0 leaves them out.
set -euo pipefail
cd "$(dirname "$0")/.."

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
version=$(sed -n 's/^project(tavikone VERSION \([^ ]*\) .*/\1/p' CMakeLists.txt)
failures=0
fail() { echo "package: $*"; failures=$((failures + 1)); }

# check ARCH [--host-arch ARCH]
check() {
    local arch=$1 log=$work/log-$1 deb
    shift
    if ! bash tools/build-deb.sh "$work" "$@" >"$log" 2>&1; then
        tail -n 40 "$log"
        fail "the $arch build failed"
        return
    fi
    deb=$(tail -n 1 "$log")

    [ "$(dpkg-deb -f "$deb" Version)" = "$version-1" ] ||
        fail "version $(dpkg-deb -f "$deb" Version), not $version-1 as CMakeLists.txt says"
    [ "$(basename "$deb")" = "tavikone_${version}-1_$arch.deb" ] || fail "named $(basename "$deb")"
    [ "$(dpkg-deb -f "$deb" Architecture)" = "$arch" ] || fail "$arch: architecture $(dpkg-deb -f "$deb" Architecture)"

    local files expected programs=(tavikone tavikone-bmp-fits tavikone-view) p
    files=$(dpkg-deb -c "$deb" | awk '$1 !~ /^d/ { print $NF }' | sort)
    expected=$(for p in "${programs[@]}"; do
            printf '%s\n' "./usr/bin/$p" "./usr/share/man/man1/$p.1.gz" "./usr/share/man/fr/man1/$p.1.gz"
        done
        printf '%s\n' ./usr/share/doc/tavikone/changelog.Debian.gz ./usr/share/doc/tavikone/copyright \
            ./usr/share/lintian/overrides/tavikone | sort)
    expected=$(sort <<<"$expected")
    [ "$files" = "$expected" ] || fail "$arch: holds $(echo $files), not $(echo $expected)"
    # The fit check is a shell script, so it runs whatever the package's processor.
    dpkg-deb -x "$deb" "$work/root-$arch"
    [ -x "$work/root-$arch/usr/bin/tavikone-bmp-fits" ] &&
        "$work/root-$arch/usr/bin/tavikone-bmp-fits" samples/sample.bmp | grep -q ": converts by" ||
        fail "$arch: its tavikone-bmp-fits does not check the sample"
    dpkg-deb --fsys-tarfile "$deb" | tar -xOf - ./usr/share/doc/tavikone/copyright |
        grep -q "^Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/" ||
        fail "$arch: the copyright file is not in Debian's machine-readable format"
    # tavikone-view writes PNG through libpng in the native package, which
    # therefore depends on it; the cross-built ones are made without it.
    if [ "$arch" = "$(dpkg --print-architecture)" ]; then
        dpkg-deb -f "$deb" Depends | grep -q "libpng16-16" ||
            fail "$arch: depends on $(dpkg-deb -f "$deb" Depends), not on libpng16-16"
    fi
    # The program is built for the package's processor.
    local machine
    machine=$(dpkg-deb --fsys-tarfile "$deb" | tar -xOf - ./usr/bin/tavikone | file -b -)
    case $arch in
    amd64) want="x86-64" ;;
    arm64) want="ARM aarch64" ;;
    armhf) want="ARM, EABI5" ;;
    i386) want="Intel 80386" ;;
    ppc64el) want="64-bit PowerPC or cisco 7500, OpenPOWER ELF V2 ABI" ;;
    *) want="" ;;
    esac
    [[ $machine == *"$want"* ]] || fail "$arch: the program is $machine"

    # lintian warns about running as root; that note is no finding.
    if ! lintian --pedantic --fail-on error,warning,info,pedantic "$deb" >"$work/lintian" 2>&1; then
        fail "$arch: lintian reports errors, warnings, information or pedantic tags"
    fi
    grep -v "^running with root privileges is not recommended!$" "$work/lintian" || true
    echo "package: $(basename "$deb") built, lintian --pedantic reports nothing"
}

check "$(dpkg --print-architecture)"
if [ "${CROSS:-1}" != 0 ]; then
    for arch in arm64 armhf i386 ppc64el; do
        [ "$arch" = "$(dpkg --print-architecture)" ] || check "$arch" --host-arch "$arch"
    done
fi
((failures == 0)) || exit 1
