#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Alt+F4 closes the real program's dialog on a real desktop, as Esc does: the
# program ends with status 0. Under Xvfb with the window manager named
# (GNOME's, metacity and mutter-x11, let Alt+F4 close only a window that has
# the close function; openbox closes any), or on Wayland under the compositor
# named, nested in Xvfb so that the key comes as a keyboard's: weston binds
# no Alt+F4, so the key reaches the dialog itself; mutter asks the window to
# close, as its close button would.
#
# Usage: alt_f4_test.sh <ordavik> <ordavik_demo_token>
#                       <metacity|mutter-x11|openbox|weston|mutter>
set -euo pipefail

program=$1
demo_tool=$2
wm=$3

. "$(dirname "$0")/display.sh"

make_demo_token "$demo_tool"
start_xvfb
case "$wm" in
  weston | mutter)
    socket=ordavik-alt-f4
    start_nested_compositor "$wm" "$socket"
    nested_screenshot "$work/screen.png"
    env -u DISPLAY -u LANGUAGE -u LC_ALL QT_QPA_PLATFORM=wayland WAYLAND_DISPLAY="$socket" \
      ASAN_OPTIONS="${ASAN_OPTIONS:+$ASAN_OPTIONS:}detect_leaks=0" LANG=C.UTF-8 \
      SOFTHSM2_CONF="$work/demo/softhsm2.conf" ORDAVIK_PKCS11_MODULES="$modules" "$program" &
    app_pid=$!
    # The dialog is shown once the compositor's screen settles on something
    # else than its empty self; a new window has the keyboard there.
    for _ in $(seq 30); do
      kill -0 "$app_pid" 2>/dev/null || fail "the program ended before showing its window"
      settled_screenshot nested_screenshot "$work/shown.png"
      cmp -s "$work/screen.png" "$work/shown.png" || break
    done
    cmp -s "$work/screen.png" "$work/shown.png" && fail "no window appeared under $wm"
    win=$((nested_window))
    xdotool windowfocus --sync "$win"
    ;;
  *)
    start_window_manager "$wm"
    env -u QT_QPA_PLATFORM -u LANGUAGE -u LC_ALL LANG=C.UTF-8 \
      SOFTHSM2_CONF="$work/demo/softhsm2.conf" ORDAVIK_PKCS11_MODULES="$modules" "$program" &
    app_pid=$!
    wait_for_window
    xdotool windowactivate --sync "$win" 2>/dev/null || xdotool windowfocus --sync "$win"
    ;;
esac
wait_for_focus "$win"
# Keys through XTEST, as a keyboard's: the window manager (or the nested
# compositor) sees them first. A compositor gives a new window its keyboard
# some time after drawing it, which no screenshot shows, and a key before
# that goes to no window: there the key is pressed again each second while
# the program runs, five times at most (no number of presses closes a dialog
# that ignores the key).
xdotool key alt+F4
if [ -n "$nested_window" ]; then
  for _ in 1 2 3 4; do
    sleep 1
    kill -0 "$app_pid" 2>/dev/null || break
    xdotool key alt+F4
  done
fi
expect_clean_exit_of "$app_pid" "Alt+F4 under $wm"
app_pid=
echo "Alt+F4 under $wm: closed, exit status 0"
