#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# The real program (ordavik_driven: its own main() with a driver) under a
# headless weston with no X server, on a demo token: the driver opens the
# dialog's warning box (Write Cert with no container selected), and weston's
# screenshots before and while the box is open show the box over the dialog.
# weston places a window whose surface names a parent relative to it; without
# the parent it would place the box on its own, anywhere on the screen.
#
# Usage: weston_box_test.sh <ordavik_driven> <ordavik_demo_token>
#                           <ordavik_box_check> <screenshot.png>
set -euo pipefail

program=$1
demo_tool=$2
check_tool=$3
shot=$4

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
background='#204060'
socket=ordavik-box
start_weston "$socket" "$background"

mkdir "$work/driver"
# Under the sanitizer build the program's own exit is checked for leaks, and
# Qt's Wayland client leaves allocations of libwayland-client and of a
# library it unloads (which no suppression can name): the same program is
# checked for leaks on the offscreen platform (test_process).
asan=${ASAN_OPTIONS:+$ASAN_OPTIONS:}detect_leaks=0
env -u DISPLAY -u LANGUAGE -u LC_ALL -u LC_MESSAGES QT_QPA_PLATFORM=wayland \
  ASAN_OPTIONS="$asan" \
  WAYLAND_DISPLAY="$socket" LANG=C.UTF-8 ORDAVIK_DRIVER_DIR="$work/driver" \
  SOFTHSM2_CONF="$work/demo/softhsm2.conf" ORDAVIK_PKCS11_MODULES="$modules" \
  "$program" >"$work/program.log" 2>&1 &
app_pid=$!

wait_for() { # <driver file>
  for _ in $(seq 300); do
    [ -e "$work/driver/$1" ] && return 0
    kill -0 "$app_pid" 2>/dev/null || { cat "$work/program.log" >&2; fail "the program ended"; }
    sleep 0.1
  done
  fail "the driver did not write $1"
}

# A screenshot once two in a row are the same: everything shown is painted.
settled() { # <out.png>
  local previous= current i
  mkdir -p "$work/shots"
  for i in $(seq 100); do
    (cd "$work/shots" && rm -f wayland-screenshot-*.png &&
      WAYLAND_DISPLAY="$socket" weston-screenshooter >/dev/null 2>&1) || fail "no screenshot"
    current="$work/shot-$i.png"
    mv "$work/shots"/wayland-screenshot-*.png "$current"
    if [ -n "$previous" ] && cmp -s "$previous" "$current"; then
      cp "$current" "$1"
      return 0
    fi
    previous=$current
    sleep 0.2
  done
  fail "the screen did not settle"
}

wait_for shown
settled "$work/before.png"
touch "$work/driver/box"
wait_for boxed
settled "$work/boxed.png"
mkdir -p "$(dirname "$shot")"
cp "$work/boxed.png" "$shot"
status=0
"$check_tool" "$work/before.png" "$work/boxed.png" "$background" || status=$?
touch "$work/driver/unbox"
expect_clean_exit_of "$app_pid" "the box's close and Exit" "$work/program.log"
app_pid=
echo "screenshot: $shot"
[ "$status" -eq 0 ] || fail "the box is not over the dialog"
echo "the box lies over the dialog"
