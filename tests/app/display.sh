# SPDX-License-Identifier: Apache-2.0
# Sourced by the real-window tests (and the package's installed-program test,
# debian/tests/dialog): a folder of the test's own, $work (made here unless
# the script made it before), and a display server of its own in it (Xvfb
# with a window manager, a headless weston, or a Wayland compositor nested in
# Xvfb); fail() is defined here. On exit the program the script started
# (app_pid, once it sets it), the servers and the folder go.

[ -n "${work:-}" ] || work=$(mktemp -d)
app_pid=
xvfb_pid=
wm_pid=
weston_pid=
weston_socket=
nested_pid=
nested_window=

fail() { echo "FAIL: $*" >&2; exit 1; }

end_test() {
  [ -n "$app_pid" ] && kill "$app_pid" 2>/dev/null || true
  [ -n "$nested_pid" ] && kill "$nested_pid" 2>/dev/null || true
  [ -n "$wm_pid" ] && kill "$wm_pid" 2>/dev/null || true
  [ -n "$xvfb_pid" ] && kill "$xvfb_pid" 2>/dev/null || true
  [ -n "$weston_pid" ] && kill "$weston_pid" 2>/dev/null || true
  rm -rf "$work"
}
trap end_test EXIT

# Makes the demo token in $work/demo with the tool <ordavik_demo_token> and
# sets modules to the module list the program is to load, as the run command
# gives it: the demo's SoftHSM2 as the only provider.
make_demo_token() {
  "$1" "$work/demo" >/dev/null
  modules=$(cat "$work/demo/pkcs11-modules") || fail "the demo token names no module"
}

# Waits until the program started as app_pid shows an X window titled
# Ordavik, and sets win to it.
wait_for_window() {
  win=
  for _ in $(seq 150); do
    win=$(xdotool search --onlyvisible --name '^Ordavik$' 2>/dev/null | head -n1 || true)
    [ -n "$win" ] && return 0
    kill -0 "$app_pid" 2>/dev/null || fail "the program ended before showing its window"
    sleep 0.2
  done
  fail "no window titled Ordavik appeared"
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

# Starts the window manager <wm> on $DISPLAY and waits until it has taken the
# screen: openbox, or GNOME's, which need a session bus: metacity, or
# mutter-x11 (mutter as an X11 window manager).
start_window_manager() {
  local wm=$1
  command -v "${wm%-x11}" >/dev/null || fail "${wm%-x11} is not installed (tools/install-deps.sh)"
  case "$wm" in
    openbox) openbox --sm-disable >"$work/wm.log" 2>&1 & ;;
    metacity) dbus-run-session -- metacity --replace >"$work/wm.log" 2>&1 & ;;
    mutter-x11)
      dbus-run-session -- mutter --x11 --replace --sm-disable >"$work/wm.log" 2>&1 &
      ;;
    *) "$wm" >"$work/wm.log" 2>&1 & ;;
  esac
  wm_pid=$!
  for _ in $(seq 100); do
    xprop -root _NET_SUPPORTING_WM_CHECK 2>/dev/null | grep -q 'window id' && return 0
    sleep 0.1
  done
  fail "$wm did not start: $(cat "$work/wm.log")"
}

# Writes weston's configuration to $work/weston.ini: no panel, no lock, no
# animation, and a plain background <#rrggbb>, so that windows are all that
# differs from it.
write_weston_ini() {
  cat >"$work/weston.ini" <<INI
[core]
shell=desktop-shell.so
idle-time=0
[shell]
background-color=0xff${1#\#}
panel-position=none
locking=false
animation=none
startup-animation=none
INI
}

# Waits until weston or mutter, started as <pid>, listens on <socket>; fails
# with its log <log> when it does not.
wait_for_socket() {
  local pid=$1 socket=$2 log=$3
  for _ in $(seq 100); do
    [ -S "$XDG_RUNTIME_DIR/$socket" ] && return 0
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.1
  done
  cat "$log" >&2
  fail "the compositor did not start"
}

# Starts a headless weston (its pixman renderer, so that screenshots show what
# a screen would; write_weston_ini's settings) on the socket <socket> in
# $XDG_RUNTIME_DIR, which it makes in $work. --debug offers the screenshooter
# protocol to any client (weston_screenshot).
start_weston() {
  local socket=$1 background=$2 tool
  for tool in weston weston-screenshooter; do
    command -v "$tool" >/dev/null || fail "$tool is not installed (tools/install-deps.sh)"
  done
  write_weston_ini "$background"
  export XDG_RUNTIME_DIR="$work/run"
  mkdir -m 700 "$XDG_RUNTIME_DIR"
  weston --backend=headless-backend.so --use-pixman --width=1024 --height=768 \
    --socket="$socket" --config="$work/weston.ini" --debug >"$work/weston.log" 2>&1 &
  weston_pid=$!
  weston_socket=$socket
  wait_for_socket "$weston_pid" "$socket" "$work/weston.log"
}

# Saves the headless weston's screen to <out.png>.
weston_screenshot() {
  mkdir -p "$work/shots"
  (cd "$work/shots" && rm -f wayland-screenshot-*.png &&
    WAYLAND_DISPLAY="$weston_socket" weston-screenshooter >/dev/null 2>&1) ||
    fail "no screenshot"
  mv "$work/shots"/wayland-screenshot-*.png "$1" || fail "no screenshot file"
}

# Starts the Wayland compositor <compositor> nested in a window of its own on
# $DISPLAY (start_xvfb first): weston with its X11 backend (write_weston_ini's
# settings), or mutter, GNOME's, which needs a session bus. It listens on the
# socket <socket> in $XDG_RUNTIME_DIR, which it makes in $work, and sets
# nested_window to the X window it draws its screen in. Keys sent there
# (XTEST) reach the compositor as a keyboard's, which a headless weston has
# none of, and the window's pixels are its screen (nested_screenshot), of
# which a bare mutter gives no screenshot of its own.
start_nested_compositor() {
  local compositor=$1 socket=$2 name
  command -v "$compositor" >/dev/null || fail "$compositor is not installed (tools/install-deps.sh)"
  export XDG_RUNTIME_DIR="$work/run"
  mkdir -m 700 "$XDG_RUNTIME_DIR"
  case "$compositor" in
    weston)
      write_weston_ini '#204060'
      weston --backend=x11-backend.so --use-pixman --width=1024 --height=768 \
        --socket="$socket" --config="$work/weston.ini" >"$work/compositor.log" 2>&1 &
      name='Weston Compositor'
      ;;
    mutter)
      dbus-run-session -- mutter --nested --wayland --no-x11 --wayland-display="$socket" \
        >"$work/compositor.log" 2>&1 &
      name='mutter'
      ;;
    *) fail "no nested start for $compositor" ;;
  esac
  nested_pid=$!
  wait_for_socket "$nested_pid" "$socket" "$work/compositor.log"
  for _ in $(seq 100); do
    # Its window's name (WM_NAME) begins with the compositor's (xdotool's
    # search by name does not find mutter's window).
    nested_window=$(xwininfo -root -children 2>/dev/null |
      awk -v name="\"$name" 'index($0, name) { print $1; exit }')
    [ -n "$nested_window" ] && return 0
    sleep 0.1
  done
  cat "$work/compositor.log" >&2
  fail "$compositor shows no window on $DISPLAY"
}

# Saves the nested compositor's screen to <out.png>.
nested_screenshot() {
  xwd -silent -id "$nested_window" | xwdtopnm 2>/dev/null | pnmtopng >"$1" ||
    fail "no screenshot of window $nested_window"
}

# Takes screenshots with the command <shoot> (weston_screenshot or
# nested_screenshot) until two in a row are the same, so that everything
# shown is painted and no animation runs, and keeps the last as <out.png>.
settled_screenshot() {
  local shoot=$1 out=$2 previous= current i
  for i in $(seq 100); do
    current="$work/settling-$i.png"
    "$shoot" "$current"
    if [ -n "$previous" ] && cmp -s "$previous" "$current"; then
      cp "$current" "$out"
      return 0
    fi
    previous=$current
    sleep 0.2
  done
  fail "the screen did not settle"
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
