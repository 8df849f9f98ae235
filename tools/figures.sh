#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Prints the figures that change with nearly every change and that the README
# therefore does not copy: the programs' sizes in a build and installed
# (stripped, as `cmake --install --strip` and the packages install them), and
# the number of tests each built preset registers (all, and without the
# package test, as tools/test.sh runs them). Reads the build folders as they
# are; builds nothing.
#
#   tools/figures.sh     after `cmake --build --preset default` (and sanitize)
set -euo pipefail
cd "$(dirname "$0")/.."

commit=$(git rev-parse --short HEAD)
[ -n "$(git status --porcelain --untracked-files=no)" ] && commit="$commit, with uncommitted changes"
echo "tree: $commit; $(date -u +%Y-%m-%d)"

[ -x build/ordavik ] || {
  echo "figures.sh: no build/ordavik; build first: cmake --preset default && cmake --build --preset default" >&2
  exit 1
}
prefix=$(mktemp -d)
trap 'rm -rf "$prefix"' EXIT
cmake --install build --strip --prefix "$prefix" >/dev/null
for program in ordavik:build/ordavik ordavik-cert:build/ordavik-cert/ordavik-cert; do
  name=${program%%:*}
  built=${program#*:}
  printf '%-13s %12s bytes in the build, %10s installed (stripped)\n' "$name" \
    "$(stat -c %s "$built")" "$(stat -c %s "$prefix/bin/$name")"
done
printf '%-13s %12s bytes installed in all\n' "installed" "$(du -sb "$prefix" | cut -f1)"

for preset in default sanitize; do
  dir=build
  [ "$preset" = sanitize ] && dir=build-sanitize
  [ -f "$dir/CTestTestfile.cmake" ] || continue
  all=$(ctest --test-dir "$dir" -N | sed -n 's/^Total Tests: //p')
  run=$(ctest --test-dir "$dir" -N -LE package | sed -n 's/^Total Tests: //p')
  echo "tests, $preset preset: $all registered, $run without the package test"
done
