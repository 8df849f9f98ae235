#!/usr/bin/env bash
# Installs what is missing, builds, prepares a demo SoftHSM2 token inside the
# build tree and starts the program on it.
set -euo pipefail
cd "$(dirname "$0")/.."

tools/install-deps.sh

if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; then
  echo "ordavik: no display (DISPLAY and WAYLAND_DISPLAY are unset); start it from a desktop session." >&2
  exit 1
fi

cmake --preset default >/dev/null
cmake --build --preset default --target ordavik ordavik_demo_token

demo=build/demo
if [ ! -f "$demo/softhsm2.conf" ]; then
  build/tools/ordavik_demo_token "$demo"
fi
echo "Demo token: $demo (certificate files in $demo/certificates)"
SOFTHSM2_CONF="$PWD/$demo/softhsm2.conf" exec build/ordavik
