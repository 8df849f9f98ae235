# SPDX-License-Identifier: Apache-2.0
# Sourced by the real-window tests: a display server of the test's own (Xvfb
# with a window manager, or a headless weston), in the folder $work, which
# the sourcing script has made; fail() is defined here. The servers started
# are stopped by stop_display, which the script's EXIT trap calls.

xvfb_pid=
wm_pid=
weston_pid=

fail() { echo "FAIL: $*" >&2; exit 1; }

stop_display() {
  [ -n "$wm_pid" ] && kill "$wm_pid" 2>/dev/null || true
  [ -n "$xvfb_pid" ] && kill "$xvfb_pid" 2>/dev/null || true
  [ -n "$weston_pid" ] && kill "$weston_pid" 2>/dev/null || true
}

# Starts Xvfb on a display number nobody uses (Xvfb picks one and writes it
# to a pipe) and exports DISPLAY. The server must not reset when a run's
# program (its last client) goes away: during a reset the next start could
# not connect.
start_xvfb() {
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
}

# Starts the window manager <wm> (openbox or metacity, GNOME's, which needs a
# session bus) on $DISPLAY and waits until it has taken the screen.
start_window_manager() {
  local wm=$1
  command -v "$wm" >/dev/null || fail "$wm is not installed (tools/install-deps.sh)"
  case "$wm" in
    openbox) openbox --sm-disable >"$work/wm.log" 2>&1 & ;;
    metacity) dbus-run-session -- metacity --replace >"$work/wm.log" 2>&1 & ;;
    *) "$wm" >"$work/wm.log" 2>&1 & ;;
  esac
  wm_pid=$!
  for _ in $(seq 100); do
    xprop -root _NET_SUPPORTING_WM_CHECK 2>/dev/null | grep -q 'window id' && return 0
    sleep 0.1
  done
  fail "$wm did not start: $(cat "$work/wm.log")"
}

# Starts a headless weston (its pixman renderer, so that screenshots show what
# a screen would; no panel; a plain background <#rrggbb>, so that windows are
# all that differs from it) on the socket <socket> in $XDG_RUNTIME_DIR, which
# it makes in $work. --debug offers the screenshooter protocol to any client.
start_weston() {
  local socket=$1 background=$2 tool
  for tool in weston weston-screenshooter; do
    command -v "$tool" >/dev/null || fail "$tool is not installed (tools/install-deps.sh)"
  done
  cat >"$work/weston.ini" <<INI
[core]
shell=desktop-shell.so
idle-time=0
[shell]
background-color=0xff${background#\#}
panel-position=none
locking=false
animation=none
startup-animation=none
INI
  export XDG_RUNTIME_DIR="$work/run"
  mkdir -m 700 "$XDG_RUNTIME_DIR"
  weston --backend=headless-backend.so --use-pixman --width=1024 --height=768 \
    --socket="$socket" --config="$work/weston.ini" --debug >"$work/weston.log" 2>&1 &
  weston_pid=$!
  for _ in $(seq 100); do
    [ -S "$XDG_RUNTIME_DIR/$socket" ] && return 0
    kill -0 "$weston_pid" 2>/dev/null || break
    sleep 0.1
  done
  cat "$work/weston.log" >&2
  fail "weston did not start"
}

# Waits until the process <pid> ends, up to 5 s, and checks that it ended
# with status 0 after <how>; on a failure the program's log [<log>] is shown.
expect_clean_exit_of() {
  local pid=$1 how=$2 log=${3:-} status=0
  for _ in $(seq 50); do
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.1
  done
  kill -0 "$pid" 2>/dev/null && fail "$how did not close the program"
  wait "$pid" || status=$?
  if [ "$status" -ne 0 ]; then
    [ -n "$log" ] && cat "$log" >&2
    fail "the program ended with status $status after $how"
  fi
}

# Waits until the window <win> has the keyboard focus, as the window manager
# or xdotool gave it.
wait_for_focus() {
  local win=$1
  for _ in $(seq 50); do
    [ "$(xdotool getwindowfocus 2>/dev/null)" = "$win" ] && return 0
    sleep 0.1
  done
  fail "window $win did not get the focus"
}
