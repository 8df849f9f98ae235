#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Alt+F4 closes the real program's dialog under a real window manager, as Esc
# does: the program ends with status 0. Under Xvfb with the window manager
# named (metacity, GNOME's, lets Alt+F4 close only a window that has the
# close function; openbox closes any).
#
# Usage: alt_f4_test.sh <ordavik> <ordavik_demo_token> <window manager>
set -euo pipefail

program=$1
demo_tool=$2
wm=$3

work=$(mktemp -d)
. "$(dirname "$0")/display.sh"
app_pid=
cleanup() {
  [ -n "$app_pid" ] && kill "$app_pid" 2>/dev/null || true
  stop_display
  rm -rf "$work"
}
trap cleanup EXIT

"$demo_tool" "$work/demo" >/dev/null
modules=$(cat "$work/demo/pkcs11-modules")
start_xvfb
start_window_manager "$wm"

env -u QT_QPA_PLATFORM -u LANGUAGE -u LC_ALL LANG=C.UTF-8 \
  SOFTHSM2_CONF="$work/demo/softhsm2.conf" ORDAVIK_PKCS11_MODULES="$modules" "$program" &
app_pid=$!
win=
for _ in $(seq 150); do
  win=$(xdotool search --onlyvisible --name '^Ordavik$' 2>/dev/null | head -n1 || true)
  [ -n "$win" ] && break
  kill -0 "$app_pid" 2>/dev/null || fail "the program ended before showing its window"
  sleep 0.2
done
[ -n "$win" ] || fail "no window titled Ordavik appeared"
xdotool windowactivate --sync "$win" 2>/dev/null || xdotool windowfocus --sync "$win"
wait_for_focus "$win"
# Keys through XTEST, as a keyboard's: the window manager sees them first.
xdotool key alt+F4
expect_clean_exit_of "$app_pid" "Alt+F4 under $wm"
app_pid=
echo "Alt+F4 under $wm: closed, exit status 0"
