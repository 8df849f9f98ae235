#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Installs what is missing, builds, prepares a demo SoftHSM2 token inside the
# build tree and starts the program on it.
#
#   tools/run.sh                the demo token alone
#   tools/run.sh --own-modules  the machine's own modules, as p11-kit registers
#                               them (no demo token)
set -euo pipefail
cd "$(dirname "$0")/.."

own=false
case "${1:-}" in
  "") ;;
  --own-modules) own=true ;;
  *) echo "usage: tools/run.sh [--own-modules]" >&2; exit 2 ;;
esac

tools/install-deps.sh

if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; then
  echo "ordavik: no display (DISPLAY and WAYLAND_DISPLAY are unset); start it from a desktop session." >&2
  exit 1
fi

cmake --preset default >/dev/null
cmake --build --preset default --target ordavik ordavik_demo_token

if $own; then
  unset ORDAVIK_PKCS11_MODULES
  exec build/ordavik
fi

demo=build/demo
# A demo made before the module list was part of it is made afresh.
if [ ! -f "$demo/pkcs11-modules" ]; then
  rm -rf "$demo"
  build/tools/ordavik_demo_token "$demo"
fi
echo "Demo token: $demo (certificate files in $demo/certificates)"
# The demo's SoftHSM2 is the only provider: whatever else the machine
# registers with p11-kit (OpenSC's module on a desktop with a card reader
# sorts first) would otherwise be selected at start, with its empty container
# list in place of the demo's.
SOFTHSM2_CONF="$PWD/$demo/softhsm2.conf" ORDAVIK_PKCS11_MODULES="$(cat "$demo/pkcs11-modules")" \
  exec build/ordavik
