#!/usr/bin/env bash
# Installs what is missing, builds the default and the sanitizer presets and
# runs every test in both, then fuzzes certificate decoding for a minute.
set -euo pipefail
cd "$(dirname "$0")/.."

tools/install-deps.sh

export QT_QPA_PLATFORM=offscreen
unset DISPLAY

for preset in default sanitize; do
  echo "== $preset: configure and build"
  cmake --preset "$preset"
  cmake --build --preset "$preset"
  echo "== $preset: test"
  ctest --preset "$preset"
done

echo "== fuzz: certificate decoding, 60 s"
FUZZ_SECONDS=60 tools/fuzz.sh
