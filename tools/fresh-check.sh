#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Runs the README's commands as a new user would on a fresh Debian 12: makes a
# minbase root with mmdebstrap from this machine's own Debian apt sources,
# clones the repository's current commit into it, runs tools/test.sh there,
# then tools/run.sh under an Xvfb of the root's own until the program's window
# shows, and closes it with Esc. Not part of the test command: it downloads a
# whole system. Needs root (mounts and chroot).
#
#   tools/fresh-check.sh [--keep] [--run-first]
#     --keep       leave the root in place (its path is printed)
#     --run-first  start tools/run.sh before tools/test.sh, on the untouched root
#
#   FRESH_JOBS     when set, the build, ctest and package jobs inside the root
#                  (CMAKE_BUILD_PARALLEL_LEVEL, CTEST_PARALLEL_LEVEL,
#                  PACKAGE_JOBS); unset, the commands choose as they do for a
#                  user
#   FRESH_DIR      where the root is made (default ${TMPDIR:-/var/tmp})
#
# The mounts and every process started in the root live in a mount and PID
# namespace of their own, so they end with this script whatever happens; the
# traps unmount and stop them in order before that.
set -euo pipefail
. "$(dirname "$0")/debian-root.sh"

# What the inside stage made, for its trap: global, as the trap runs after the
# functions that filled them have returned.
xvfb_pid=
app_pid=

inside_stage() {
  local root=$1 order=$2 log=$3
  cleanup_inside() {
    [ -n "$app_pid" ] && kill "$app_pid" 2>/dev/null || true
    [ -n "$xvfb_pid" ] && kill "$xvfb_pid" 2>/dev/null || true
    unmount_root_filesystems
  }
  trap cleanup_inside EXIT
  mount_root_filesystems "$root"

  in_root() { # <shell command> : as README's commands run, in the clone
    chroot "$root" env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin HOME=/root LANG=C.UTF-8 \
      ${FRESH_JOBS:+CMAKE_BUILD_PARALLEL_LEVEL=$FRESH_JOBS CTEST_PARALLEL_LEVEL=$FRESH_JOBS PACKAGE_JOBS=$FRESH_JOBS} \
      "${@:2}" bash -c "cd /root/p && $1"
  }

  local status=0 test_status=skipped run_status=skipped
  run_test() {
    local t0=$SECONDS
    echo "== fresh root: tools/test.sh (log: $log/test.log)"
    test_status=0
    in_root 'tools/test.sh' >"$log/test.log" 2>&1 || test_status=$?
    echo "tools/test.sh: status $test_status, $((SECONDS - t0)) s"
    grep -E 'tests passed|Total Test time|Debian package:' "$log/test.log" | sed 's/^/  /' || true
    grep -E '^\s+[0-9]+ - .*\((Failed|Timeout|SEGFAULT|Subprocess)' "$log/test.log" | sed 's/^/  failed: /' || true
    grep -E '^(cert|module)_fuzz' "$log/test.log" | sed 's/^/  /' || true
    [ "$test_status" -eq 0 ] || status=1
  }
  run_window() {
    local t0=$SECONDS
    echo "== fresh root: tools/run.sh under Xvfb (log: $log/run.log)"
    # The display server is the root's own, so run.sh's installing step comes
    # first when nothing installed it yet.
    if ! chroot "$root" sh -c 'command -v Xvfb && command -v xdotool' >/dev/null; then
      in_root 'tools/install-deps.sh' >"$log/run.log" 2>&1 || {
        echo "tools/install-deps.sh failed: $(tail -n 5 "$log/run.log")"
        run_status=1 status=1
        return
      }
    fi
    # A display number nobody uses, whatever else runs on this machine: Xvfb
    # picks one and writes it to a pipe.
    exec 5> >(cat >"$log/display")
    chroot "$root" env -i PATH=/usr/bin:/bin Xvfb -displayfd 5 -screen 0 1280x800x24 -nolisten tcp \
      >"$log/xvfb.log" 2>&1 &
    xvfb_pid=$!
    exec 5>&-
    local tries=0 display=
    until [ -s "$log/display" ] && display=":$(head -n1 "$log/display")" &&
      chroot "$root" env -i PATH=/usr/bin:/bin DISPLAY=$display xdpyinfo >/dev/null 2>&1; do
      tries=$((tries + 1))
      [ "$tries" -lt 300 ] && kill -0 "$xvfb_pid" 2>/dev/null || {
        echo "Xvfb did not start: $(cat "$log/xvfb.log")"
        run_status=1 status=1
        return
      }
      sleep 0.1
    done
    local t_run=$SECONDS
    in_root 'exec tools/run.sh' DISPLAY=$display >>"$log/run.log" 2>&1 &
    app_pid=$!
    local win=
    while kill -0 "$app_pid" 2>/dev/null && [ $((SECONDS - t_run)) -lt 1800 ]; do
      win=$(chroot "$root" env -i PATH=/usr/bin:/bin DISPLAY=$display \
        xdotool search --onlyvisible --name '^Ordavik$' 2>/dev/null | head -n1 || true)
      [ -n "$win" ] && break
      sleep 0.2
    done
    if [ -z "$win" ]; then
      run_status=1
      kill "$app_pid" 2>/dev/null || true
      wait "$app_pid" 2>/dev/null || run_status=$?
      app_pid=
      echo "tools/run.sh: no window (status $run_status); its log ends:"
      tail -n 20 "$log/run.log" | sed 's/^/  /'
      status=1
      return
    fi
    echo "tools/run.sh: window $win shown $((SECONDS - t_run)) s after the start"
    chroot "$root" env -i PATH=/usr/bin:/bin DISPLAY=$display \
      xwininfo -id "$win" | grep -E 'Width|Height|Map State' | sed 's/^ */  /'
    # Esc closes the dialog, and the program ends.
    chroot "$root" env -i PATH=/usr/bin:/bin DISPLAY=$display \
      timeout 20 xdotool windowfocus --sync "$win" key Escape || true
    run_status=0
    local waited=0
    while kill -0 "$app_pid" 2>/dev/null && [ "$waited" -lt 300 ]; do
      sleep 0.1
      waited=$((waited + 1))
    done
    if kill -0 "$app_pid" 2>/dev/null; then
      echo "tools/run.sh: the program did not end within 30 s of Esc"
      run_status=1 status=1
    else
      wait "$app_pid" || run_status=$?
      echo "tools/run.sh: ended with status $run_status after Esc"
      [ "$run_status" -eq 0 ] || status=1
    fi
    app_pid=
    echo "tools/run.sh stage: $((SECONDS - t0)) s"
  }

  if [ "$order" = run-first ]; then
    run_window
    run_test
  else
    run_test
    run_window
  fi
  echo "== fresh root: test.sh status $test_status, run.sh status $run_status"
  return "$status"
}

if [ "${1:-}" = --inside ]; then
  shift
  inside_stage "$@"
  exit
fi

keep=false
order=test-first
for arg in "$@"; do
  case "$arg" in
    --keep) keep=true ;;
    --run-first) order=run-first ;;
    *) echo "usage: tools/fresh-check.sh [--keep] [--run-first]" >&2; exit 2 ;;
  esac
done

if [ "$(id -u)" -ne 0 ]; then
  echo "fresh-check.sh: needs root (it mounts and chroots); try: sudo $0 $*" >&2
  exit 1
fi

cd "$(dirname "$0")/.."
source_dir=$PWD
commit=$(git rev-parse HEAD)
if [ -n "$(git status --porcelain --untracked-files=no)" ]; then
  echo "fresh-check.sh: note: uncommitted changes are not checked; the root gets commit $commit"
fi

if ! command -v mmdebstrap >/dev/null; then
  env DEBIAN_FRONTEND=noninteractive apt-get update -qq
  env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends mmdebstrap
fi

work=$(mktemp -d "${FRESH_DIR:-${TMPDIR:-/var/tmp}}/ordavik-fresh.XXXXXX")
root=$work/root
log=$work/log
mkdir -p "$root" "$log"
cleanup() {
  # The namespace's mounts went with it; anything still mounted under the
  # root is left alone rather than deleted through.
  if findmnt -rn -o TARGET | grep -qF "$root/"; then
    echo "fresh-check.sh: mounts remain under $root; not removing it" >&2
  elif ! $keep; then
    echo "removing $root"
    rm -rf "$root"
  fi
  echo "logs: $log"
  if $keep; then echo "root kept: $root"; fi
}
trap cleanup EXIT

host_debian_sources "$log/sources.list"
sources=$log/sources.list

start=$SECONDS
echo "== mmdebstrap --variant=minbase --include=git,ca-certificates bookworm $root"
mmdebstrap --quiet --variant=minbase --include=git,ca-certificates "${aptopts[@]}" \
  bookworm "$root" "$sources" >"$log/mmdebstrap.log" 2>&1 || {
  tail -n 20 "$log/mmdebstrap.log" >&2
  exit 1
}
echo "root made in $((SECONDS - start)) s ($(du -sh "$root" | cut -f1))"

git clone --quiet --no-checkout "$source_dir" "$root/root/p"
git -C "$root/root/p" checkout --quiet --detach "$commit"
echo "cloned $commit into /root/p"

status=0
unshare --fork --pid --mount --propagation "$(namespace_propagation)" "$source_dir/tools/fresh-check.sh" \
  --inside "$root" "$order" "$log" || status=$?
echo "fresh-check: $((SECONDS - start)) s in all, status $status"
exit "$status"
