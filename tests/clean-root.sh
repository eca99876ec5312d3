#!/usr/bin/env bash
# Runs the README's quick start on a bare machine: makes a new minimal
# Debian 12 root with mmdebstrap (plus git), clones this repository's
# committed HEAD into it, mounts /proc, /dev and /dev/pts, and runs there, as
# root with no terminal, the README's quick-start commands exactly as the
# README writes them, then its Install commands, as root and then as a user
# with sudo: the Debian package, built, installed with apt-get, converting
# the sample and giving its English and French manual pages to `man -w`,
# then the install from the build, checked the same way. Inside the root this test is switched off
# (CLEAN_ROOT=0), the fuzz run shortened (FUZZ_SECONDS, 5 s there;
# CLEAN_ROOT_FUZZ_SECONDS changes it) and the Windows tests skipped
# (WINDOWS=0; CLEAN_ROOT_WINDOWS=1 runs them there too, which downloads
# about 360 MB more), and so are the other targets and the ARM packages
# (CROSS=0; CLEAN_ROOT_CROSS=1 runs them there too), as are the static
# programs, the portable build and the release (STATIC=0, PORTABLE=0, DIST=0;
# CLEAN_ROOT_STATIC=1, CLEAN_ROOT_PORTABLE=1 and CLEAN_ROOT_DIST=1 run them). Nothing is kept or reused between runs: every run downloads
# and installs everything anew. CLEAN_ROOT_KEEP=1 leaves the root in place
# (unmounted) for a look after a failure.
#
# Skipped, with the reason, when CLEAN_ROOT=0, when not root, without
# mmdebstrap or git, or without access to Debian's packages.
set -euo pipefail
cd "$(dirname "$0")/.."

# A skip ends with status 77, which tests/run-all.sh reports as skipped.
skip() { echo "clean root: skipped: $*"; exit 77; }

# The commands of the sh code blocks of the README's section $1, one a line,
# leaving out its subsection "### Windows" (a cross build, not run here).
readme_commands() {
    awk -v section="## $1" '
        /^## / { inside = ($0 == section); windows = 0 }
        /^### / { windows = ($0 == "### Windows") }
        inside && /^```/ { code = !code && ($0 == "```sh"); next }
        inside && !windows && code && NF && !/^[[:space:]]*#/ { print }
    ' README.md
}

if [ "${1:-}" = --inside ]; then
    # In the new root, from the clone's top directory.
    mapfile -t quick < <(readme_commands "Quick start")
    mapfile -t install < <(readme_commands "Install")
    ((${#quick[@]} > 0)) || { echo "clean root: no commands in the README's Quick start"; exit 1; }
    ((${#install[@]} > 0)) || { echo "clean root: no commands in the README's Install"; exit 1; }
    for c in "${quick[@]}"; do
        echo "== clean root: $c"
        bash -c "$c"
    done

    package=() others=()
    for c in "${install[@]}"; do
        case $c in *"apt-get install ./tavikone_"*) package+=("$c") ;; *) others+=("$c") ;; esac
    done
    ((${#package[@]} > 0)) || { echo "clean root: the README's Install has no apt-get install ./tavikone_…"; exit 1; }
    ((${#others[@]} > 0)) || { echo "clean root: the README's Install has no install from the build"; exit 1; }

    # The installed program converts the sample as the quick start's build did.
    converts() {
        rm -f /tmp/installed.pal /tmp/installed.raw
        TERM=dumb "$1" samples/sample.bmp /tmp/installed.pal /tmp/installed.raw </dev/null >/dev/null
        cmp sample.pal /tmp/installed.pal && cmp sample.raw /tmp/installed.raw
    }
    # man -w finds the page where it is expected (/usr/local/man is a link
    # to /usr/local/share/man).
    # The English page by default, the French one with -L fr.
    man_finds() {
        local page
        page=$(man -w tavikone)
        [ "$(realpath "$page")" = "$1" ] || { echo "clean root: man -w tavikone gives '$page', not $1"; return 1; }
        page=$(man -L fr -w tavikone)
        [ "$(realpath "$page")" = "$2" ] || { echo "clean root: man -L fr -w tavikone gives '$page', not $2"; return 1; }
    }
    # Each Install command as USER (root or not) in the clone at DIR, checked
    # and then taken away again.
    installs() {
        local user=$1 dir=$2 c
        for c in "${package[@]}"; do
            echo "== clean root, as $user: $c"
            runuser -u "$user" -- bash -c "cd $dir && $c"
        done
        dpkg-query -W -f='${Status}\n' tavikone | grep -qx "install ok installed"
        converts /usr/bin/tavikone
        man_finds /usr/share/man/man1/tavikone.1.gz /usr/share/man/fr/man1/tavikone.1.gz
        echo "== clean root, as $user: the package converts the sample and man -w finds its pages"
        apt-get remove -y -q tavikone >/dev/null

        for c in "${others[@]}"; do
            echo "== clean root, as $user: $c"
            runuser -u "$user" -- bash -c "cd $dir && $c"
        done
        converts /usr/local/bin/tavikone
        man_finds /usr/local/share/man/man1/tavikone.1 /usr/local/share/man/fr/man1/tavikone.1
        echo "== clean root, as $user: the install from the build converts the sample and man -w finds its pages"
        xargs rm -f <"$dir/build/default/install_manifest.txt"
    }

    # A minimal Debian has no man; a user who reads manual pages installs it.
    DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends man-db >/dev/null
    # As root, where there is no sudo.
    ! command -v sudo >/dev/null || { echo "clean root: sudo is installed already"; exit 1; }
    installs root "$PWD"
    # As a user with sudo, in a clone of their own.
    DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends sudo >/dev/null
    useradd -m user
    echo "user ALL=(ALL) NOPASSWD: ALL" >/etc/sudoers.d/user
    git clone -q "$PWD" /home/user/tavikone
    chown -R user: /home/user/tavikone
    installs user /home/user/tavikone
    exit 0
fi

[ "${CLEAN_ROOT:-1}" != 0 ] || skip "CLEAN_ROOT=0"
[ "$(id -u)" -eq 0 ] || skip "making a root and mounting /proc and /dev in it needs root"
command -v mmdebstrap >/dev/null || skip "mmdebstrap (Debian package mmdebstrap) is not installed"
command -v git >/dev/null && head=$(git rev-parse HEAD 2>/dev/null) ||
    skip "not a git clone with git installed: the clean root gets a clone of the committed HEAD"
git diff --quiet HEAD 2>/dev/null || echo "clean root: uncommitted changes are not tested, only $head"

start=$(date +%s)
root=$(mktemp -d "${TMPDIR:-/var/tmp}/tavikone-root.XXXXXX")
log=$root.log
mounted=()
cleanup() {
    local m i
    for ((i = ${#mounted[@]} - 1; i >= 0; i--)); do umount -l "${mounted[i]}" || true; done
    # Anything a test left mounted below the root goes too, before the root itself.
    while read -r m; do umount -l "$m" || true; done < <(awk -v r="$root/" 'index($5, r) == 1 { print $5 }' /proc/self/mountinfo | sort -r)
    if awk -v r="$root/" 'index($5, r) == 1 { found = 1 } END { exit !found }' /proc/self/mountinfo; then
        echo "clean root: something is still mounted below $root; it is left in place"
    elif [ "${CLEAN_ROOT_KEEP:-0}" = 1 ]; then
        echo "clean root: left in $root"
    else
        rm -rf --one-file-system "$root"
    fi
    rm -f "$log"
}
trap cleanup EXIT

# Reaching Debian's packages: the package lists, without the packages.
if ! mmdebstrap --variant=minbase --simulate bookworm "$root" >"$log" 2>&1; then
    if grep -Eq "Failed to fetch|Could not resolve|Temporary failure|Could not connect|Unable to connect|unreachable|timed out" "$log"; then
        skip "no access to Debian's packages: $(grep -Em1 "Failed to fetch|Could not|Temporary failure|Unable to connect|unreachable|timed out" "$log")"
    fi
    tail -n 20 "$log"
    echo "clean root: mmdebstrap --simulate failed"
    exit 1
fi
rm -rf --one-file-system "$root" && mkdir "$root"

echo "== clean root: a minimal Debian 12 in $root"
if ! mmdebstrap --variant=minbase --include=git bookworm "$root" >"$log" 2>&1; then
    tail -n 20 "$log"
    echo "clean root: mmdebstrap failed"
    exit 1
fi
# The root resolves names as the host does; mmdebstrap leaves no resolv.conf.
[ -s "$root/etc/resolv.conf" ] || cp -L /etc/resolv.conf "$root/etc/resolv.conf"

git clone -q --no-hardlinks . "$root/root/tavikone"
git -C "$root/root/tavikone" checkout -q --detach "$head"

for m in proc dev dev/pts; do
    case $m in
        proc) mount -t proc proc "$root/proc" ;;
        *) mount --bind "/$m" "$root/$m" ;;
    esac
    mounted+=("$root/$m")
done

# A bare environment with no locale (no LANG, no LC_*), as cron or a
# container gives, no terminal, and the
# switches that keep the inner run short.
status=0
setsid -w chroot "$root" /usr/bin/env -i HOME=/root PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin \
    CLEAN_ROOT=0 FUZZ_SECONDS="${CLEAN_ROOT_FUZZ_SECONDS:-5}" WINDOWS="${CLEAN_ROOT_WINDOWS:-0}" \
    CROSS="${CLEAN_ROOT_CROSS:-0}" STATIC="${CLEAN_ROOT_STATIC:-0}" PORTABLE="${CLEAN_ROOT_PORTABLE:-0}" \
    DIST="${CLEAN_ROOT_DIST:-0}" \
    bash -c 'cd /root/tavikone && bash tests/clean-root.sh --inside' </dev/null || status=$?
seconds=$(($(date +%s) - start))
if ((status != 0)); then
    echo "clean root: failed (status $status) after $seconds s"
    exit 1
fi
echo "clean root: the quick start and both installs passed in a new Debian 12 root in $seconds s"
