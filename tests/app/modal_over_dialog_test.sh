#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# The real program (ordavik_driven: its own main() with a driver) on Wayland
# under mutter, GNOME's compositor, on a demo token: the driver opens a modal
# window over the dialog (the warning box of Write Cert with no container
# selected, or the PIN dialog), and mutter's screen before and while it is
# open shows it over the dialog. mutter places a window over its parent only
# when told that it is a modal dialog; else it goes beside the dialog, below
# it. mutter runs nested in Xvfb, whose window shows its screen (a bare
# mutter gives no screenshot of its own); the program sees no X server.
#
# Usage: modal_over_dialog_test.sh <ordavik_driven> <ordavik_demo_token>
#          <ordavik_box_check> <box|pin> <screenshot.png>
set -euo pipefail

program=$1
demo_tool=$2
check_tool=$3
modal=$4
shot=$5

. "$(dirname "$0")/display.sh"

make_demo_token "$demo_tool"
socket=ordavik-modal
start_xvfb
start_nested_compositor mutter "$socket"
settled_screenshot nested_screenshot "$work/screen.png"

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

wait_for shown
settled_screenshot nested_screenshot "$work/before.png"
touch "$work/driver/$modal"
wait_for boxed
settled_screenshot nested_screenshot "$work/boxed.png"
mkdir -p "$(dirname "$shot")"
cp "$work/boxed.png" "$shot"
status=0
"$check_tool" "$work/screen.png" "$work/before.png" "$work/boxed.png" || status=$?
touch "$work/driver/unbox"
expect_clean_exit_of "$app_pid" "the modal window's close and Exit" "$work/program.log"
app_pid=
echo "screenshot: $shot"
[ "$status" -eq 0 ] || fail "the $modal window is not over the dialog"
echo "the $modal window lies over the dialog"
