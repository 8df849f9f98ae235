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
xvfb_pid=
wm_pid=
app_pid=
cleanup() {
  [ -n "$app_pid" ] && kill "$app_pid" 2>/dev/null || true
  [ -n "$wm_pid" ] && kill "$wm_pid" 2>/dev/null || true
  [ -n "$xvfb_pid" ] && kill "$xvfb_pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

command -v "$wm" >/dev/null || fail "$wm is not installed (tools/install-deps.sh)"
"$demo_tool" "$work/demo" >/dev/null
modules=$(cat "$work/demo/pkcs11-modules")

exec 5> >(cat >"$work/display")
Xvfb -displayfd 5 -screen 0 1280x800x24 -nolisten tcp -noreset >/dev/null 2>&1 &
xvfb_pid=$!
exec 5>&-
for _ in $(seq 100); do
  [ -s "$work/display" ] && break
  sleep 0.1
done
[ -s "$work/display" ] || fail "Xvfb did not start"
export DISPLAY=":$(head -n1 "$work/display")"

case "$wm" in
  openbox) openbox --sm-disable >"$work/wm.log" 2>&1 & ;;
  metacity) dbus-run-session -- metacity --replace >"$work/wm.log" 2>&1 & ;;
  *) "$wm" >"$work/wm.log" 2>&1 & ;;
esac
wm_pid=$!
for _ in $(seq 100); do
  xprop -root _NET_SUPPORTING_WM_CHECK 2>/dev/null | grep -q 'window id' && break
  sleep 0.1
done
xprop -root _NET_SUPPORTING_WM_CHECK | grep -q 'window id' || fail "$wm did not start: $(cat "$work/wm.log")"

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
sleep 0.5
# Keys through XTEST, as a keyboard's: the window manager sees them first.
xdotool key alt+F4
for _ in $(seq 50); do
  kill -0 "$app_pid" 2>/dev/null || break
  sleep 0.1
done
kill -0 "$app_pid" 2>/dev/null && fail "Alt+F4 did not close the dialog under $wm"
status=0
wait "$app_pid" || status=$?
app_pid=
[ "$status" -eq 0 ] || fail "the program ended with status $status after Alt+F4 under $wm"
echo "Alt+F4 under $wm: closed, exit status 0"
