#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Starts the real program under a Wayland compositor (weston, headless, with
# its pixman renderer so that screenshots show what a screen would) with no X
# server, on a demo token, and checks on weston's own screenshot that the
# window's title bar shows its title and no button (no minimise, maximise or
# close, no icon menu): weston decorates no client, so the bar is the one the
# program's side draws.
#
# Usage: weston_run_test.sh <ordavik> <ordavik_demo_token> <ordavik_title_check>
#                           <screenshot.png> [LANG]
set -euo pipefail

program=$1
demo_tool=$2
check_tool=$3
shot=$4
lang=${5:-en_US.UTF-8}

. "$(dirname "$0")/display.sh"

make_demo_token "$demo_tool"

# A plain background and no panel, so that the window is all that differs
# from the background on a screenshot.
background='#204060'
socket=ordavik-test
start_weston "$socket" "$background"

env -u DISPLAY -u LANGUAGE -u LC_ALL -u LC_MESSAGES QT_QPA_PLATFORM=wayland \
  WAYLAND_DISPLAY="$socket" LANG="$lang" \
  SOFTHSM2_CONF="$work/demo/softhsm2.conf" ORDAVIK_PKCS11_MODULES="$modules" \
  "$program" >"$work/program.log" 2>&1 &
app_pid=$!

# Screenshots until two in a row are the same and show the window: it is then
# shown and painted, and the last one is what the user sees.
previous=
verdict=
for i in $(seq 150); do
  kill -0 "$app_pid" 2>/dev/null || { cat "$work/program.log" >&2; fail "the program ended"; }
  current="$work/shot-$i.png"
  weston_screenshot "$current"
  status=0
  output=$("$check_tool" "$current" "$background") || status=$?
  [ "$status" -eq 2 ] && fail "$output"
  if [ "$status" -ne 3 ] && [ -n "$previous" ] && cmp -s "$previous" "$current"; then
    verdict=$status
    break
  fi
  previous=$current
  sleep 0.2
done
[ -n "$verdict" ] || fail "the window did not settle on a screenshot: $output"

mkdir -p "$(dirname "$shot")"
cp "$current" "$shot"
echo "$output"
echo "screenshot: $shot"
[ "$verdict" -eq 0 ] || fail "the title bar is not a title alone"
echo "title bar: the title, no button"
