#!/usr/bin/env bash
# tools/release.sh [DIR]: makes the release of the last commit in DIR
# (dist/ in the tree by default, emptied first):
#   tavikone-V.tar.gz                      the source (git archive)
#   tavikone_V-1_ARCH.deb                  the Debian packages (tools/build-deb.sh),
#                                          for each of RELEASE_DEB_ARCHS
#   tavikone-V-linux-PROCESSOR-static.tar.gz  the programs linked statically
#                                          (presets static, static-aarch64), with
#                                          the manual pages, README and licence
#   tavikone-V-windows-x86_64.zip          tavikone.exe, tavikone-view.exe, the two
#                                          batch files, README and licence
#   SHA256SUMS
# where V is the version CMakeLists.txt sets. Every file comes out the same
# byte for byte wherever and whenever it is made from the same commit: the
# time in every file is the commit's (SOURCE_DATE_EPOCH), the archives list
# their files sorted, owned by root with fixed modes, and the programs name
# no folder of the machine (TAVIKONE_REPRODUCIBLE). The build works in a
# scratch copy of the commit, so uncommitted changes are not in it and the
# tree's build/ is left alone. Installs what it needs where it is missing.
set -euo pipefail
cd "$(dirname "$0")/.."
. tools/need-packages.sh
out=$(realpath -m "${1:-dist}")
archs=${RELEASE_DEB_ARCHS:-amd64 arm64 armhf i386 ppc64el s390x}

need_packages git cmake make g++ pkg-config libpng-dev zlib1g-dev dpkg-dev debhelper python3 \
    g++-mingw-w64-x86-64-posix g++-aarch64-linux-gnu

export SOURCE_DATE_EPOCH
SOURCE_DATE_EPOCH=$(git log -1 --format=%ct)
export TZ=UTC LC_ALL=C.UTF-8
umask 022
commit=$(git rev-parse HEAD)
git diff --quiet HEAD -- || echo "release: uncommitted changes are left out: this is the release of $commit"

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
version=$(git show HEAD:CMakeLists.txt | sed -n 's/^project(tavikone VERSION \([^ ]*\) .*/\1/p')
name=tavikone-$version
src=$work/$name
mkdir "$work/dist"
git archive --format=tar --prefix="$name/" HEAD | gzip -9n >"$work/dist/$name.tar.gz"
tar -C "$work" -xzf "$work/dist/$name.tar.gz"
cd "$src"

# One version for the programs and the packages: the Debian revision is 1
# on the version CMakeLists.txt sets.
debianVersion=$(dpkg-parsechangelog -S Version)
[ "$debianVersion" = "$version-1" ] || { echo "release: debian/changelog says $debianVersion, CMakeLists.txt $version"; exit 1; }

# says WHAT PROGRAM...: each program, run with --version, names the version.
says() {
    local what=$1 program
    shift
    for program in "$@"; do
        "$program" --version | grep -qx "$(basename "$program" .exe) $version" ||
            { echo "release: $what: $(basename "$program") --version says $("$program" --version)"; exit 1; }
    done
}

# archive NAME: the folder $work/stage/NAME as dist/NAME.tar.gz, sorted, owned
# by root, its files read-only but for the owner, every time the commit's.
archive() {
    tar -C "$work/stage" --sort=name --format=gnu --owner=0 --group=0 --numeric-owner \
        --mode=u=rwX,go=rX --mtime="@$SOURCE_DATE_EPOCH" -cf - "$1" | gzip -9n >"$work/dist/$1.tar.gz"
}

# The programs linked statically, for x86-64 and aarch64, each with the fit
# check, the manual pages, README and licence as installed under a prefix.
for preset in static static-aarch64; do
    case $preset in
    static) processor=x86_64 ;;
    static-aarch64)
        processor=aarch64
        # Debian's arm64 libpng and zlib archives, for the viewer's PNG.
        tools/cross-sysroot.sh arm64 aarch64-linux-gnu-static libpng-dev:arm64 zlib1g-dev:arm64 >/dev/null ;;
    esac
    cmake --preset "$preset" -DTAVIKONE_TESTS=OFF -DTAVIKONE_WERROR=OFF -DTAVIKONE_REPRODUCIBLE=ON >/dev/null
    cmake --build --preset "$preset" -j "$(nproc)" >/dev/null
    stage=$work/stage/$name-linux-$processor-static
    cmake --install "build/$preset" --prefix "$stage" --strip >/dev/null
    cp README.md LICENSE "$stage/"
    [ "$processor" != "$(uname -m)" ] || says "the static build" "$stage/bin/tavikone" "$stage/bin/tavikone-view"
    archive "$name-linux-$processor-static"
done

# The Windows programs, stripped, with the batch files beside them.
cmake --preset windows-release -DTAVIKONE_REPRODUCIBLE=ON >/dev/null
cmake --build --preset windows-release -j "$(nproc)" >/dev/null
python3 - "$work/dist/$name-windows-x86_64.zip" "$name-windows-x86_64" \
    build/windows-release/tavikone.exe build/windows-release/tavikone-view.exe \
    examples/convert-all.bat platform/windows/tavikone-drop.bat README.md LICENSE <<'EOF'
# The files in one folder, sorted, each with the commit's time and a fixed
# mode, compressed at level 9.
import os, sys, time, zipfile
out, folder, files = sys.argv[1], sys.argv[2], sys.argv[3:]
when = time.gmtime(max(int(os.environ["SOURCE_DATE_EPOCH"]), 315532800))[:6]  # zip's times start in 1980
with zipfile.ZipFile(out, "w") as z:
    for path in sorted(files, key=os.path.basename):
        info = zipfile.ZipInfo(folder + "/" + os.path.basename(path), when)
        info.compress_type = zipfile.ZIP_DEFLATED
        info.create_system = 3
        info.external_attr = (0o100755 if path.endswith(".exe") else 0o100644) << 16
        with open(path, "rb") as f:
            z.writestr(info, f.read(), compresslevel=9)
EOF

# The Debian packages; dpkg-deb takes its times from SOURCE_DATE_EPOCH.
for arch in $archs; do
    if [ "$arch" = "$(dpkg --print-architecture)" ]; then
        bash tools/build-deb.sh "$work/dist" >"$work/deb-$arch.log" 2>&1 || { tail -n 40 "$work/deb-$arch.log"; exit 1; }
    else
        bash tools/build-deb.sh "$work/dist" --host-arch "$arch" >"$work/deb-$arch.log" 2>&1 ||
            { tail -n 40 "$work/deb-$arch.log"; exit 1; }
    fi
    [ "$(dpkg-deb -f "$work/dist/tavikone_$version-1_$arch.deb" Version)" = "$version-1" ]
done

(cd "$work/dist" && LC_ALL=C sha256sum -- $(LC_ALL=C ls) >SHA256SUMS)
rm -rf "$out"
mkdir -p "$(dirname "$out")"
cp -r "$work/dist" "$out"
echo "release: $out holds the release of $commit:"
(cd "$out" && ls -l --time-style=+ | sed 1d | awk '{ print "  " $NF, $5 }')
