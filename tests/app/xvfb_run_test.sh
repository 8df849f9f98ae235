#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Starts the real program in a real X window under Xvfb and a window manager
# (openbox) on a demo token, several times, and checks that every run ends
# with exit status 0 however it is closed. The first start also checks the
# window's title, size and that its frame is centred, saves a screenshot,
# then reports a failure (Write Cert on a file that does not exist) and saves
# a screenshot of that too (<screenshot>-failure.png).
#
#   starts 1-5  closed with Esc;
#   start 6     closed with the Exit button, reached from the keyboard (Tab
#               from the first Tab stop, Refresh, to Exit, then Enter);
#   start 7     closed by the window manager's close request: a WM_PROTOCOLS
#               / WM_DELETE_WINDOW client message sent to the window, as a
#               window manager's close button or Alt+F4 sends it (the dialog
#               has no close button for the test to click).
#
# Usage: xvfb_run_test.sh <ordavik> <ordavik_demo_token> <screenshot.png> [LANG]
#                         [<ordavik_x11_close>]
# Without the last argument the close-request start is skipped.
set -euo pipefail

program=$1
demo_tool=$2
shot=$3
lang=${4:-en_US.UTF-8}
close_tool=${5:-}

. "$(dirname "$0")/display.sh"

make_demo_token "$demo_tool"
start_xvfb

# The window manager frames the window after it is shown, which is what the
# centring has to wait for.
start_window_manager openbox

# Starts the program and sets $win to its window once it shows.
start() {
  env -u QT_QPA_PLATFORM -u LANGUAGE -u LC_ALL -u LC_MESSAGES LANG="$lang" \
    SOFTHSM2_CONF="$work/demo/softhsm2.conf" ORDAVIK_PKCS11_MODULES="$modules" \
    "$program" &
  app_pid=$!
  wait_for_window
}

# Gives the window the keyboard; keys then go through XTEST as a keyboard's
# would (Qt ignores synthetic sent key events).
focus() {
  xdotool windowfocus --sync "$win"
  sleep 0.3  # Qt activates the window and puts the focus on Refresh
}

# Waits for the program to end after `how` and checks its exit status.
expect_clean_exit() {
  expect_clean_exit_of "$app_pid" "$1"
  app_pid=
  echo "$1: closed, exit status 0"
}

# ---- start 1: the window itself, then Esc ----
start
sleep 1  # let the first paint finish before the screenshot

title=$(xdotool getwindowname "$win")
[ "$title" = "Ordavik" ] || fail "title is '$title'"

eval "$(xdotool getwindowgeometry --shell "$win")"
echo "window $win: ${WIDTH}x${HEIGHT}"
# 332 x 233 dialog units at 8 pt; any sane font gives a few hundred pixels.
[ "$WIDTH" -ge 400 ] && [ "$WIDTH" -le 1000 ] || fail "width $WIDTH out of range"
[ "$HEIGHT" -ge 280 ] && [ "$HEIGHT" -le 800 ] || fail "height $HEIGHT out of range"
# The outer frame (client plus the extents the window manager reports) is
# centred on the 1280x800 screen, which has no panel: its centre within a
# pixel of the screen's (odd sizes halve unevenly).
# xdotool's position of a framed window is off by the frame; xwininfo gives
# the client's place on the screen and within the frame.
read -r fl fr ft fb < <(xprop -id "$win" _NET_FRAME_EXTENTS | sed 's/.*= //; s/,//g')
[ -n "$fb" ] || fail "the window manager reported no frame extents"
echo "frame extents: left $fl right $fr top $ft bottom $fb"
[ $((ft + fb)) -gt 0 ] || fail "the window has no frame"
info=$(xwininfo -id "$win")
field() { echo "$info" | sed -n "s/^ *$1: *//p"; }
ax=$(field "Absolute upper-left X") ay=$(field "Absolute upper-left Y")
rx=$(field "Relative upper-left X") ry=$(field "Relative upper-left Y")
[ "$rx" -eq "$fl" ] && [ "$ry" -eq "$ft" ] || fail "client at $rx,$ry in its frame, extents say $fl,$ft"
fx=$((ax - fl)) fy=$((ay - ft)) fw=$((WIDTH + fl + fr)) fh=$((HEIGHT + ft + fb))
echo "frame: ${fw}x${fh} at ${fx},${fy}"
dx=$((2 * fx + fw - 1280)) dy=$((2 * fy + fh - 800))
[ "${dx#-}" -le 2 ] || fail "frame not centred horizontally (left $fx, right gap $((1280 - fx - fw)))"
[ "${dy#-}" -le 2 ] || fail "frame not centred vertically (top $fy, bottom gap $((800 - fy - fh)))"

mkdir -p "$(dirname "$shot")"
xwd -silent -id "$win" | xwdtopnm 2>/dev/null | pnmtopng > "$shot"
[ -s "$shot" ] || fail "no screenshot"
echo "screenshot: $shot"

# A failure in the status area: Tab from Refresh to the path field (provider
# list, container list, path), a file that does not exist, Enter (Write Cert).
focus
xdotool key Tab Tab Tab
xdotool type --delay 20 "$work/missing.cer"
xdotool key Return
sleep 1
failure_shot=${shot%.png}-failure.png
xwd -silent -id "$win" | xwdtopnm 2>/dev/null | pnmtopng > "$failure_shot"
[ -s "$failure_shot" ] || fail "no failure screenshot"
echo "screenshot: $failure_shot"

xdotool key Escape
expect_clean_exit "Esc (start 1)"

# ---- starts 2-5: Esc ----
for n in 2 3 4 5; do
  start
  focus
  xdotool key Escape
  expect_clean_exit "Esc (start $n)"
done

# ---- start 6: Exit from the keyboard ----
# Tab order: Refresh, provider list, container list, path, "...", Write Cert,
# Exit. Enter presses the focused button; on any other control it would
# start Write Cert or leave the window open, so a close here is Exit's.
start
focus
xdotool key Tab Tab Tab Tab Tab Tab
sleep 0.2
xdotool key Return
expect_clean_exit "Exit button (start 6)"

# ---- start 7: the window manager's close request ----
if [ -n "$close_tool" ]; then
  start
  sleep 0.3
  "$close_tool" "$win" || fail "could not send WM_DELETE_WINDOW to window $win"
  expect_clean_exit "WM_DELETE_WINDOW (start 7)"
fi
echo "PASS"
