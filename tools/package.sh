#!/usr/bin/env bash
# Builds the Debian package (ordavik and its -dbgsym) from the source tree,
# without touching the tree: the files git knows of, as they are in the work
# tree (new files not yet added and not ignored included), are copied into
# <out>/src, where dpkg-buildpackage works; the .deb files land in <out>.
#
#   tools/package.sh [<out>]    default: build/package
#
# The package's version is the project's, from CMakeLists.txt, with Debian
# revision 1: debian/changelog is written into the copy from it, so that no
# second copy of the version lives in the tree.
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

version=$(sed -n 's/^project(ordavik VERSION \([0-9][0-9.]*\)[ )].*/\1/p' CMakeLists.txt)
if [ -z "$version" ]; then
  echo "package.sh: no project(ordavik VERSION ...) line in CMakeLists.txt" >&2
  exit 1
fi

# A fresh copy every time: debhelper's state from an earlier build must not
# leak into this one.
rm -rf "$out/src" "$out"/ordavik_* "$out"/ordavik-dbgsym_*
mkdir -p "$out/src"
git ls-files -z --cached --others --exclude-standard |
  while IFS= read -r -d '' f; do [ -e "$f" ] && printf '%s\0' "$f"; done |
  tar --null -T - -cf - | tar -xf - -C "$out/src"

# The changelog's date is the last commit's, so that two builds of one commit
# give the same package (dpkg takes SOURCE_DATE_EPOCH from it).
date=$(git log -1 --format=%aD 2>/dev/null || date -R)
commit=$(git rev-parse --short HEAD 2>/dev/null || echo unknown)
cat >"$out/src/debian/changelog" <<EOF
ordavik (${version}-1) unstable; urgency=medium

  * Ordavik ${version}, packaged from the source tree at commit ${commit}.

 -- $(sed -n 's/^Maintainer: //p' debian/control)  ${date}
EOF

cd "$out/src"
dpkg-buildpackage -us -uc -b -J"${PACKAGE_JOBS:-$(nproc)}"
ls -1 "$out"/*.deb
