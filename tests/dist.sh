#!/usr/bin/env bash
# tests/dist.sh: makes the release (tools/release.sh) twice, from two clones
# of this tree's last commit in different folders, under different umasks
# and time zones and at different times, and compares the two dist/ folders
# byte for byte: the same files, each the same. Where they differ it shows
# where, with diffoscope if it is installed, else with cmp -l. Then checks
# that SHA256SUMS holds every file and that the programs and packages name
# the version CMakeLists.txt sets.
set -euo pipefail
cd "$(dirname "$0")/.."
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
version=$(sed -n 's/^project(tavikone VERSION \([^ ]*\) .*/\1/p' CMakeLists.txt)

# release N UMASK TZ: clones into a folder whose name is N words long and
# makes the release there, its scratch folders under $work too (TMPDIR).
release() {
    local clone=$work/$1/$(printf 'folder%.0s' $(seq "$1"))/tavikone
    git clone -q --no-hardlinks "$PWD" "$clone"
    mkdir "$work/tmp-$1"
    echo "== dist: release $1 (umask $2, TZ=$3) in $clone"
    (umask "$2" && cd "$clone" && TZ=$3 TMPDIR=$work/tmp-$1 tools/release.sh "$work/dist-$1")
}
start=$(date +%s)
release 1 022 UTC
release 2 077 Pacific/Kiritimati

failures=0
fail() { echo "dist: $*"; failures=$((failures + 1)); }
one=$(cd "$work/dist-1" && LC_ALL=C ls)
two=$(cd "$work/dist-2" && LC_ALL=C ls)
[ "$one" = "$two" ] || fail "the two releases hold different files: $(echo $one) / $(echo $two)"
for f in $one; do
    [ -f "$work/dist-2/$f" ] || continue
    cmp -s "$work/dist-1/$f" "$work/dist-2/$f" && continue
    fail "$f differs between the two releases"
    if command -v diffoscope >/dev/null; then
        diffoscope "$work/dist-1/$f" "$work/dist-2/$f" | head -n 200 || true
    else
        echo "  the first differing bytes (offset, octal values), of $( (cmp -l "$work/dist-1/$f" "$work/dist-2/$f" 2>/dev/null || true) | wc -l) in all:"
        (cmp -l "$work/dist-1/$f" "$work/dist-2/$f" 2>&1 || true) | head -n 20 | sed 's/^/  /'
    fi
done

# SHA256SUMS names every other file, and its sums hold.
(cd "$work/dist-1" && sha256sum --quiet -c SHA256SUMS) || fail "SHA256SUMS does not match the files"
[ "$(cut -d' ' -f3 "$work/dist-1/SHA256SUMS" | LC_ALL=C sort)" = "$(grep -vx SHA256SUMS <<<"$one")" ] ||
    fail "SHA256SUMS does not name each file once"
# What the release must hold.
for f in "tavikone-$version.tar.gz" "tavikone_$version-1_amd64.deb" "tavikone-$version-linux-x86_64-static.tar.gz" \
    "tavikone-$version-linux-aarch64-static.tar.gz" "tavikone-$version-windows-x86_64.zip"; do
    grep -qx "$f" <<<"$one" || fail "$f is missing"
done
# The static x86-64 program runs here and names the version the packages do.
tar -C "$work" -xzf "$work/dist-1/tavikone-$version-linux-x86_64-static.tar.gz"
[ "$("$work/tavikone-$version-linux-x86_64-static/bin/tavikone" --version)" = "tavikone $version" ] ||
    fail "the static tavikone --version does not say tavikone $version"
# The aarch64 one too, where qemu-user can run it: it needs no library root.
if command -v qemu-aarch64-static >/dev/null; then
    tar -C "$work" -xzf "$work/dist-1/tavikone-$version-linux-aarch64-static.tar.gz"
    [ "$(qemu-aarch64-static "$work/tavikone-$version-linux-aarch64-static/bin/tavikone" --version)" = "tavikone $version" ] ||
        fail "the static aarch64 tavikone --version does not say tavikone $version"
fi
for deb in "$work"/dist-1/*.deb; do
    [ "$(dpkg-deb -f "$deb" Version)" = "$version-1" ] || fail "$(basename "$deb") has version $(dpkg-deb -f "$deb" Version)"
done
# No folder of either build machine in any file.
for f in $one; do
    case $f in
    *.deb) dpkg-deb --fsys-tarfile "$work/dist-1/$f" ;;
    *.tar.gz) tar -xzOf "$work/dist-1/$f" ;;
    *.zip) python3 -c 'import sys, zipfile; z = zipfile.ZipFile(sys.argv[1]); [sys.stdout.buffer.write(z.read(n)) for n in z.namelist()]' "$work/dist-1/$f" ;;
    *) cat "$work/dist-1/$f" ;;
    esac | grep -aqF "$work" && fail "$f names the folder it was built in ($work)"
done

echo "dist: the release, made twice in $(($(date +%s) - start)) s:"
(cd "$work/dist-1" && for f in $one; do printf '  %s %s %s\n' "$f" "$(stat -c %s "$f")" "$(sha256sum "$f" | cut -c1-64)"; done)
((failures == 0))
