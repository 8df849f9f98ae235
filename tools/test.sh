#!/usr/bin/env bash
# Installs what is missing, checks that every C++ file is as the formatter
# leaves it, builds the default and the sanitizer presets and runs every test
# in both (the package test, labelled "package", after them as a step of its
# own), then fuzzes certificate decoding and the crypt layer over lying
# module answers for a minute each.
set -euo pipefail
cd "$(dirname "$0")/.."

tools/install-deps.sh

# Formatting is checked before anything is built, so that a tree the formatter
# would change fails fast; `clang-format -i` on the files it names fixes it.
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

echo "== fuzz: certificate decoding and module answers, 60 s each"
FUZZ_SECONDS=60 tools/fuzz.sh
