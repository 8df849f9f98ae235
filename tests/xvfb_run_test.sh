#!/usr/bin/env bash
# Starts the real program in a real X window under Xvfb on a demo token, checks
# the window's title and size, saves a screenshot, closes it with Esc and
# checks that the process ends.
#
# Usage: xvfb_run_test.sh <ordavik> <ordavik_demo_token> <screenshot.png> [LANG]
set -euo pipefail

program=$1
demo_tool=$2
shot=$3
lang=${4:-en_US.UTF-8}

work=$(mktemp -d)
xvfb_pid=
app_pid=
cleanup() {
  [ -n "$app_pid" ] && kill "$app_pid" 2>/dev/null || true
  [ -n "$xvfb_pid" ] && kill "$xvfb_pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

fail() { echo "FAIL: $*" >&2; exit 1; }

"$demo_tool" "$work/demo" >/dev/null

# A display number nobody uses: Xvfb picks one and writes it to a pipe.
exec 5> >(cat > "$work/display")
Xvfb -displayfd 5 -screen 0 1280x800x24 -nolisten tcp >/dev/null 2>&1 &
xvfb_pid=$!
for _ in $(seq 100); do
  [ -s "$work/display" ] && break
  sleep 0.1
done
[ -s "$work/display" ] || fail "Xvfb did not start"
export DISPLAY=":$(head -n1 "$work/display")"

# As the run command starts it: the demo's SoftHSM2 as the only provider.
softhsm=
for candidate in /usr/lib/softhsm/libsofthsm2.so /usr/lib/*/softhsm/libsofthsm2.so; do
  if [ -f "$candidate" ]; then
    softhsm=$candidate
    break
  fi
done
[ -n "$softhsm" ] || fail "SoftHSM2's libsofthsm2.so is not installed"

env -u QT_QPA_PLATFORM -u LANGUAGE -u LC_ALL -u LC_MESSAGES LANG="$lang" \
  SOFTHSM2_CONF="$work/demo/softhsm2.conf" ORDAVIK_PKCS11_MODULES="softhsm2=$softhsm" \
  "$program" &
app_pid=$!

win=
for _ in $(seq 150); do
  win=$(xdotool search --onlyvisible --name '^Ordavik$' 2>/dev/null | head -n1 || true)
  [ -n "$win" ] && break
  kill -0 "$app_pid" 2>/dev/null || fail "the program ended before showing its window"
  sleep 0.2
done
[ -n "$win" ] || fail "no window titled Ordavik appeared"
sleep 1  # let the first paint finish before the screenshot

title=$(xdotool getwindowname "$win")
[ "$title" = "Ordavik" ] || fail "title is '$title'"

eval "$(xdotool getwindowgeometry --shell "$win")"
echo "window $win: ${WIDTH}x${HEIGHT} at ${X},${Y}"
# 332 x 233 dialog units at 8 pt; any sane font gives a few hundred pixels.
[ "$WIDTH" -ge 400 ] && [ "$WIDTH" -le 1000 ] || fail "width $WIDTH out of range"
[ "$HEIGHT" -ge 280 ] && [ "$HEIGHT" -le 800 ] || fail "height $HEIGHT out of range"
# Centred on the 1280x800 screen, within a few pixels of window decoration.
cx=$((X + WIDTH / 2))
cy=$((Y + HEIGHT / 2))
[ "$cx" -ge 620 ] && [ "$cx" -le 660 ] || fail "not centred horizontally (centre x $cx)"
[ "$cy" -ge 370 ] && [ "$cy" -le 430 ] || fail "not centred vertically (centre y $cy)"

mkdir -p "$(dirname "$shot")"
xwd -silent -id "$win" | xwdtopnm 2>/dev/null | pnmtopng > "$shot"
[ -s "$shot" ] || fail "no screenshot"
echo "screenshot: $shot"

# No window manager runs here: give the window the focus ourselves, then type
# Esc through XTEST as a keyboard would (Qt ignores synthetic sent events).
xdotool windowfocus --sync "$win"
xdotool key Escape
for _ in $(seq 50); do
  kill -0 "$app_pid" 2>/dev/null || break
  sleep 0.1
done
if kill -0 "$app_pid" 2>/dev/null; then
  fail "Esc did not close the program"
fi
wait "$app_pid" || true
app_pid=
echo "PASS"
