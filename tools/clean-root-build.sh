#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Builds the source package as a distribution's build machine does and tests
# the result as Debian's CI does, in a fresh Debian 12 minbase root made with
# mmdebstrap from this machine's own apt sources:
#  1. only the Build-Depends without <!nocheck> installed (apt-get build-dep
#     -P nocheck), the binary packages built with nocheck;
#  2. the rest of the Build-Depends installed, the packages built again with
#     their tests;
#  each build by a user who is not root, with no network (a network namespace
#  of its own, loopback only), from the source package alone;
#  3. the two builds' .debs compared with each other, byte for byte, and with
#     the host's: byte for byte where the host built with the same versions
#     of the Build-Depends, else every file but for the build ids (which
#     hash the debug information, and with it the headers' versions);
#  4. the package's autopkgtest (debian/tests) run against the host's .debs
#     installed into that root (autopkgtest's chroot runner).
# Needs root (mounts, chroot, namespaces). tools/test.sh runs it after the
# package test where it is root.
#
#   tools/clean-root-build.sh [<package dir>]   default: build/package, as
#                                               tools/package.sh leaves it
#
#   CLEAN_ROOT_DIR   where the root is made (default ${TMPDIR:-/var/tmp})
#   CLEAN_ROOT_KEEP  set: leave the root (and its logs) for a look
#   PACKAGE_JOBS     parallel build and test jobs (default: all cores)
set -euo pipefail
. "$(dirname "$0")/debian-root.sh"

# Runs in a mount namespace of its own: every mount goes with it.
inside_stage() {
  local root=$1 log=$2 dsc=$3 jobs=$4
  trap unmount_root_filesystems EXIT
  mount_root_filesystems "$root"

  as_root() {
    chroot "$root" env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin HOME=/root LANG=C.UTF-8 \
      DEBIAN_FRONTEND=noninteractive "$@"
  }
  # As the build user, offline: a network namespace whose only link is
  # loopback (the TPM token's tests talk to a software TPM on it).
  offline_build() { # <folder> <profile: nocheck or check>
    local folder=$1 profile=$2 options="parallel=$jobs" profiles=
    if [ "$profile" = nocheck ]; then
      options="nocheck $options"
      profiles=nocheck
    fi
    unshare --net sh -c 'ip link set lo up && exec "$@"' sh \
      chroot --userspec=builder:builder "$root" env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin HOME=/home/builder \
      LANG=C.UTF-8 DEB_BUILD_OPTIONS="$options" DEB_BUILD_PROFILES="$profiles" \
      sh -c "set -e; rm -rf /build/$folder; mkdir -p /build/$folder; cd /build/$folder
             dpkg-source -x /build/source/$dsc src >/dev/null
             cd src && dpkg-buildpackage -b -uc -us ${profiles:+-P$profiles}"
  }

  local t0=$SECONDS
  echo "== Build-Depends without the tests' (apt-get build-dep -P nocheck)"
  # mmdebstrap leaves no package lists behind.
  as_root apt-get update -qq >"$log/apt-update.log" 2>&1 || {
    tail -n 20 "$log/apt-update.log" >&2
    return 1
  }
  as_root apt-get build-dep -y -qq -P nocheck "/build/source/$dsc" >"$log/build-dep-nocheck.log" 2>&1 || {
    tail -n 20 "$log/build-dep-nocheck.log" >&2
    return 1
  }
  echo "== build with nocheck, as builder, offline (log: $log/build-nocheck.log)"
  offline_build nocheck nocheck >"$log/build-nocheck.log" 2>&1 || {
    tail -n 30 "$log/build-nocheck.log" >&2
    return 1
  }
  echo "   $((SECONDS - t0)) s so far"
  echo "== the tests' Build-Depends (apt-get build-dep)"
  as_root apt-get build-dep -y -qq "/build/source/$dsc" >"$log/build-dep.log" 2>&1 || {
    tail -n 20 "$log/build-dep.log" >&2
    return 1
  }
  echo "== build with the tests, as builder, offline (log: $log/build-check.log)"
  offline_build check check >"$log/build-check.log" 2>&1 || {
    grep -E '^\s*[0-9]+ - |tests passed|tests failed' "$log/build-check.log" >&2 || true
    tail -n 30 "$log/build-check.log" >&2
    return 1
  }
  grep -E 'tests passed|Total Test time' "$log/build-check.log" | sed 's/^/   /' || true
  echo "   $((SECONDS - t0)) s so far"
  echo "== autopkgtest against the host's packages (log: $log/autopkgtest.log)"
  local debs=()
  local deb
  for deb in "$host_dir"/*.deb; do
    case "$deb" in *-dbgsym_*) ;; *) debs+=("$deb") ;; esac
  done
  autopkgtest --user=builder --output-dir "$log/autopkgtest" "$host_dir/$dsc" "${debs[@]}" \
    -- chroot "$root" >"$log/autopkgtest.log" 2>&1 || {
    tail -n 40 "$log/autopkgtest.log" >&2
    return 1
  }
  sed 's/^/   /' "$log/autopkgtest/summary"
}

if [ "${1:-}" = --inside ]; then
  shift
  host_dir=$5
  inside_stage "$@"
  exit
fi

if [ "$(id -u)" -ne 0 ]; then
  echo "clean-root-build.sh: needs root (mounts, chroot, namespaces)" >&2
  exit 1
fi
cd "$(dirname "$0")/.."
source_dir=$PWD
host_dir=$(cd "${1:-build/package}" && pwd)
version=$(dpkg-parsechangelog -l debian/changelog -S Version)
dsc=ordavik_${version}.dsc
[ -f "$host_dir/$dsc" ] || {
  echo "clean-root-build.sh: no $host_dir/$dsc; tools/package.sh makes it" >&2
  exit 1
}
jobs=${PACKAGE_JOBS:-$(nproc)}

need=()
for tool in mmdebstrap:mmdebstrap autopkgtest:autopkgtest ip:iproute2; do
  command -v "${tool%%:*}" >/dev/null || need+=("${tool#*:}")
done
if [ ${#need[@]} -ne 0 ]; then
  env DEBIAN_FRONTEND=noninteractive apt-get update -qq
  env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${need[@]}"
fi

work=$(mktemp -d "${CLEAN_ROOT_DIR:-${TMPDIR:-/var/tmp}}/ordavik-clean-root.XXXXXX")
root=$work/root
log=$work/log
mkdir -p "$root" "$log"
cleanup() {
  if findmnt -rn -o TARGET | grep -qF "$root/"; then
    echo "clean-root-build.sh: mounts remain under $root; not removing it" >&2
  elif [ -z "${CLEAN_ROOT_KEEP:-}" ]; then
    rm -rf "$root"
  fi
  echo "logs: $log"
  [ -n "${CLEAN_ROOT_KEEP:-}" ] && echo "root kept: $root"
  return 0
}
trap cleanup EXIT

host_debian_sources "$log/sources.list"
sources=$log/sources.list

start=$SECONDS
echo "== mmdebstrap --variant=minbase bookworm $root"
mmdebstrap --quiet --variant=minbase "${aptopts[@]}" \
  --customize-hook='chroot "$1" useradd --create-home --user-group builder' \
  bookworm "$root" "$sources" >"$log/mmdebstrap.log" 2>&1 || {
  tail -n 20 "$log/mmdebstrap.log" >&2
  exit 1
}
echo "root made in $((SECONDS - start)) s"
mkdir -p "$root/build/source"
upstream=${version%-*}
cp "$host_dir/$dsc" "$host_dir/ordavik_${upstream}.orig.tar.xz" \
  "$host_dir/ordavik_${version}.debian.tar.xz" "$root/build/source/"
chown -R --reference="$root/home/builder" "$root/build"

status=0
unshare --fork --pid --mount --propagation "$(namespace_propagation)" "$source_dir/tools/clean-root-build.sh" \
  --inside "$root" "$log" "$dsc" "$jobs" "$host_dir" || status=$?

# The packages a build had installed, one "name (= version)" a line, from its
# .buildinfo.
build_environment() {
  sed -n '/^Installed-Build-Depends:/,/^[A-Z]/{/^ /p}' "$1" | sed 's/^ *//; s/,$//' | LC_ALL=C sort
}

# The files of a package, and of each ELF file its bytes without the build id
# and the debug link (which hash the debug information, and so the headers it
# was built against): <deb> <folder>.
comparable_tree() {
  mkdir -p "$2"
  dpkg-deb -x "$1" "$2"
  dpkg-deb -e "$1" "$2/DEBIAN"
  rm -f "$2/DEBIAN/md5sums"
  local f
  while IFS= read -r -d '' f; do
    if [ "$(head -c4 "$f" | od -An -tx1 | tr -d ' ')" = 7f454c46 ]; then
      objcopy --remove-section=.note.gnu.build-id --remove-section=.gnu_debuglink "$f"
    fi
  done < <(find "$2" -type f -print0)
}

if [ "$status" -eq 0 ]; then
  echo "== nocheck against the tests' build: the tests change no package"
  for built in "$root"/build/nocheck/*.deb; do
    name=$(basename "$built")
    cmp -s "$built" "$root/build/check/$name" || {
      echo "   $name differs between the two builds" >&2
      status=1
    }
  done
  [ "$status" -eq 0 ] && echo "   the same, byte for byte"

  echo "== the clean root's packages against the host's"
  buildinfo=ordavik_${version}_$(dpkg --print-architecture).buildinfo
  # Packages both builds had, in other versions; those only the root had
  # (pulled in by its Build-Depends, found elsewhere on the host) are no
  # difference in what built the programs.
  others=$(LC_ALL=C join -o 1.1,1.2,2.2 \
    <(build_environment "$root/build/nocheck/$buildinfo" | sed 's/ (= \(.*\))$/ \1/') \
    <(build_environment "$host_dir/$buildinfo" | sed 's/ (= \(.*\))$/ \1/') |
    awk '$2 != $3 { print $1 " " $3 " here, " $2 " in the root;" }')
  if [ -z "$others" ]; then
    # The same packages built them: the same bytes, debug packages included.
    for deb in "$host_dir"/*.deb; do
      name=$(basename "$deb")
      if cmp -s "$root/build/nocheck/$name" "$deb"; then
        echo "   $name: the same"
      else
        echo "   $name differs from the host's, built with the same packages" >&2
        status=1
      fi
    done
  else
    # Other versions of its Build-Depends (a host not upgraded lately): the
    # programs and every other file must still be the same; only the build
    # ids may differ, and the debug packages, which are named by them.
    echo "   the host built with other versions of $(echo "$others" | wc -l) packages:"
    echo "$others" | paste -sd ' ' | fold -s -w 72 | sed 's/^/     /'
    for deb in "$host_dir"/*.deb; do
      name=$(basename "$deb")
      case "$name" in *-dbgsym_*) echo "   $name: not compared (named by build ids)"; continue ;; esac
      rm -rf "$work/compare"
      comparable_tree "$deb" "$work/compare/host"
      comparable_tree "$root/build/nocheck/$name" "$work/compare/clean"
      if diff -r "$work/compare/host" "$work/compare/clean" >"$log/compare-$name.txt" 2>&1; then
        echo "   $name: the same but for the build ids"
      else
        echo "   $name differs from the host's (see $log/compare-$name.txt)" >&2
        status=1
      fi
    done
    rm -rf "$work/compare"
  fi
fi
echo "clean-root-build: $((SECONDS - start)) s in all, status $status"
exit "$status"
