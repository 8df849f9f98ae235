#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Installs the Debian packages the project's commands need (tools/run.sh,
# tools/test.sh, tools/package.sh, tools/fuzz.sh and the install test),
# skipping those already present. Needs root (or sudo) only when something is
# missing.
set -euo pipefail

packages=(
  build-essential g++ clang libclang-rt-14-dev cmake ninja-build pkg-config clang-format
  qt6-base-dev qt6-base-private-dev libwayland-dev libgl-dev
  libssl-dev openssl libengine-gost-openssl
  libp11-kit-dev p11-kit p11-kit-modules softhsm2 libnss3 libnss3-tools
  libgtest-dev libgmock-dev libbenchmark-dev nlohmann-json3-dev
  qt6-svg-dev desktop-file-utils binutils
  xvfb xauth x11-utils x11-apps xdotool netpbm fonts-dejavu-core openbox metacity mutter dbus-daemon
  libx11-dev qt6-translations-l10n
  swtpm swtpm-tools tpm2-tools libtpm2-pkcs11-1 libtpm2-pkcs11-tools libtss2-tcti-swtpm0
  debhelper dpkg-dev fakeroot lintian appstream man-db git
  locales locales-all weston qt6-wayland
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

if [ "$(id -u)" -ne 0 ] && ! command -v sudo >/dev/null; then
  echo "install-deps.sh: not root and sudo is not installed; as root run: tools/install-deps.sh" >&2
  exit 1
fi
# sudo resets the environment, so the front end is set on its command line.
as_root=()
if [ "$(id -u)" -ne 0 ]; then
  as_root=(sudo)
fi
apt_cmd=("${as_root[@]}" env DEBIAN_FRONTEND=noninteractive apt-get)

if [ ${#missing[@]} -ne 0 ]; then
  echo "Installing: ${missing[*]}"
  "${apt_cmd[@]}" update -qq
  "${apt_cmd[@]}" install -y -qq --no-install-recommends "${missing[@]}"
fi

# The locales the tests sort and speak in, generated once (the container
# list's order is compared with `sort` under each).
locales=(en_US.UTF-8 ru_RU.UTF-8 de_DE.UTF-8)
absent=()
for l in "${locales[@]}"; do
  # `locale -a` names them in lower case without the dash: ru_RU.utf8.
  listed="$(echo "$l" | sed 's/UTF-8$/utf8/')"
  if ! locale -a 2>/dev/null | grep -qx "$listed"; then
    absent+=("$l")
  fi
done
if [ ${#absent[@]} -ne 0 ]; then
  echo "Generating locales: ${absent[*]}"
  for l in "${absent[@]}"; do
    if ! grep -qx "$l UTF-8" /etc/locale.gen; then
      echo "$l UTF-8" | "${as_root[@]}" tee -a /etc/locale.gen >/dev/null
    fi
  done
  "${as_root[@]}" locale-gen
fi
