# SPDX-License-Identifier: Apache-2.0
# Sourced by the scripts that make a Debian 12 root of their own
# (fresh-check.sh, clean-root-build.sh): the machine's own apt sources for it,
# and the file systems a chroot into it needs.

mounts=()

# Writes this machine's own Debian sources (its mirror, snapshot or proxy),
# Debian 12 suites only, one line each, to <file>, and sets `aptopts` to the
# apt options mmdebstrap needs to read them as this machine does; fails
# when the machine has no Debian 12 source.
host_debian_sources() {
  local file=$1 key value
  apt-get indextargets --format '$(REPO_URI) $(RELEASE) $(COMPONENT)' 'Identifier: Packages' |
    awk '$2 ~ /^bookworm(-updates|-security)?$/ { print "deb " $1 " " $2 " " $3 }' |
    sort -u >"$file"
  [ -s "$file" ] || { echo "$(basename "$0"): no Debian 12 apt source on this machine" >&2; exit 1; }
  aptopts=()
  for key in Acquire::Check-Valid-Until Acquire::Check-Date; do
    value=$(apt-config dump "$key" | sed -n "s/^$key \"\(.*\)\";$/\1/p")
    [ -n "$value" ] && aptopts+=(--aptopt="$key \"$value\"")
  done
  return 0
}

# The --propagation unshare takes for the caller's mount namespace: private,
# or, where "/" is no mount point (inside a chroot, as in tools/fresh-check.sh),
# unchanged, the root then made a private mount of its own
# (mount_root_filesystems).
namespace_propagation() {
  if mountpoint -q /; then echo private; else echo unchanged; fi
}

# Mounts /proc, /sys, /dev, /dev/pts and a /dev/shm of its own into <root>,
# each recorded in `mounts`, for a mount namespace of the caller's own; the
# root itself first becomes a private mount, so that none of them reaches
# another namespace.
mount_root_filesystems() {
  local root=$1
  mount --bind "$root" "$root"
  mount --make-private "$root"
  mounts+=("$root")
  mount_in() { # <target> <mount args...>
    local target=$root$1
    shift
    mkdir -p "$target"
    mount "$@" "$target"
    mounts+=("$target")
  }
  mount_in /proc -t proc proc
  mount_in /sys -t sysfs sysfs
  mount_in /dev --bind /dev
  mount_in /dev/pts --bind /dev/pts
  mount_in /dev/shm -t tmpfs -o mode=1777,nosuid,nodev tmpfs
}

# Unmounts what mount_root_filesystems mounted, the last first.
unmount_root_filesystems() {
  local i
  for ((i = ${#mounts[@]} - 1; i >= 0; i--)); do
    umount -l "${mounts[$i]}" 2>/dev/null || true
  done
}
