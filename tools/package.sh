#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Builds the Debian source package and, from it, the binary packages (ordavik
# and its -dbgsym), without touching the tree. The files git knows of, as they
# are in the work tree (new files not yet added and not ignored included),
# make the upstream tarball (all but debian/) and a copy in <out>/stage, where
# dpkg-buildpackage makes the source package (3.0 quilt: that tarball, the
# debian/ tarball, the .dsc). The source package is then unpacked into a clean
# folder and built there in full, as a build machine builds it from the
# archive, its display-free tests included. Everything lands in <out>.
#
#   tools/package.sh [<out>]    default: build/package
#
#   PACKAGE_JOBS       parallel build and test jobs (default: all cores)
#   DEB_BUILD_OPTIONS  as dpkg-buildpackage reads it (nocheck, noopt, ...)
set -euo pipefail
cd "$(dirname "$0")/.."
source_dir=$PWD

out=${1:-build/package}
mkdir -p "$out"
out=$(cd "$out" && pwd)
case "$out/" in
  "$source_dir/build/"* | "$source_dir/build-"*/*) ;;
  "$source_dir/"*)
    echo "package.sh: $out is inside the source tree but not in a build folder" >&2
    exit 2
    ;;
esac

tools/install-deps.sh

# The packages' file modes are the tree's execute bits, not this shell's
# umask nor the checkout's.
umask 022

version=$(dpkg-parsechangelog -l debian/changelog -S Version)
upstream=${version%-*}
name=ordavik-${upstream}
orig=ordavik_${upstream}.orig.tar.xz
dsc=ordavik_${version}.dsc

# A fresh copy every time: debhelper's state from an earlier build must not
# leak into this one.
rm -rf "$out/stage" "$out/$name" "$out"/ordavik_* "$out"/ordavik-dbgsym_*
mkdir -p "$out/stage/$name"
git ls-files -z --cached --others --exclude-standard |
  while IFS= read -r -d '' f; do [ -e "$f" ] && printf '%s\0' "$f"; done |
  LC_ALL=C sort -z >"$out/stage/files"

# The upstream tarball is the same bytes for the same files whatever the
# machine, umask, clock or user: sorted names, the changelog's time, no
# owners, modes from the execute bits alone.
epoch=$(dpkg-parsechangelog -l debian/changelog -S Timestamp)
grep -zv '^debian/' "$out/stage/files" |
  tar --null -T - --transform "s|^|$name/|" --sort=name --mtime="@$epoch" \
    --owner=0 --group=0 --numeric-owner --mode='u+rwX,go=rX' --format=gnu -cf - |
  xz -6 -T1 >"$out/stage/$orig"
tar --null -T "$out/stage/files" --mode='u+rwX,go=rX' -cf - | tar -xf - -C "$out/stage/$name"
# dpkg only clamps times newer than the changelog's: an older checkout's
# files would keep their own times in the debian/ tarball and the packages.
find "$out/stage/$name" -exec touch -h -d "@$epoch" {} +

(cd "$out/stage/$name" && dpkg-buildpackage -us -uc -S -d)

# The binary build starts from the source package alone; building the source
# again there must give the same one, byte for byte.
dpkg-source -x "$out/stage/$dsc" "$out/$name"
cp "$out/stage/$orig" "$out/"
(cd "$out/$name" && dpkg-buildpackage -us -uc -F -J"${PACKAGE_JOBS:-$(nproc)}")
cmp "$out/stage/$dsc" "$out/$dsc" || {
  echo "package.sh: the source package rebuilt from itself differs from the first" >&2
  exit 1
}
ls -1 "$out/$dsc" "$out"/*.deb "$out"/*.changes
