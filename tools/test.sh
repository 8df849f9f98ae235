#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Installs what is missing, checks that every C++ file is as the formatter
# leaves it, builds the default and the sanitizer presets and runs every test
# in both (the package test, labelled "package", after them as a step of its
# own, and where it is root the clean-root build of the package), then fuzzes certificate decoding and the crypt layer over lying
# module answers for a minute each.
set -euo pipefail
cd "$(dirname "$0")/.."

tools/install-deps.sh

# Formatting is checked before anything is built, so that a tree the formatter
# would change fails fast; `clang-format -i` on the files it names fixes it.
echo "== licence lines: tools/spdx.sh"
tools/spdx.sh

echo "== format: clang-format --dry-run -Werror"
find app keystore res platform testkit tests bench tools ordavik-cert -name '*.cpp' -o -name '*.h' |
  sort | xargs clang-format --dry-run -Werror

export QT_QPA_PLATFORM=offscreen
unset DISPLAY

for preset in default sanitize; do
  echo "== $preset: configure and build"
  cmake --preset "$preset"
  cmake --build --preset "$preset"
  echo "== $preset: test"
  ctest --preset "$preset" -LE package
done

# The package test builds the Debian packages again and checks them (the
# default preset registers it alone), so it runs as a step of its own.
echo "== package: the Debian packages built and checked"
ctest --preset default -L package

# As a distribution's build machine and Debian's CI would: the source package
# built in a fresh minbase root with only its Build-Depends, as a user, with
# and without nocheck, compared with the packages just built, and their
# autopkgtest. It mounts and chroots, so it needs root.
if [ "$(id -u)" -eq 0 ]; then
  echo "== package: built in a clean root, compared, autopkgtest"
  tools/clean-root-build.sh build/package
else
  echo "== package: the clean-root build needs root; as root run: tools/clean-root-build.sh"
fi

echo "== fuzz: certificate decoding and module answers, 60 s each"
FUZZ_SECONDS=60 tools/fuzz.sh
