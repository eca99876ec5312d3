#!/bin/sh
# version.sh SOURCE VERSION: the Debian package's version is the project's
# VERSION, and the README installs the package by that name and gives that
# version as --version prints it.
source=$1 version=$2
v=$(sed -n '1s/^tavikone (\(.*\)-[^-]*).*/\1/p' "$source/debian/changelog") && [ "$v" = "$version" ] ||
    { echo "debian/changelog: version $v, CMakeLists.txt: $version"; exit 1; }
grep -q "tavikone_$version-1_amd64.deb" "$source/README.md" ||
    { echo "README.md does not install tavikone_$version-1_amd64.deb"; exit 1; }
grep -q "\`tavikone $version\`" "$source/README.md" ||
    { echo "README.md does not give tavikone --version as tavikone $version"; exit 1; }
