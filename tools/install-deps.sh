#!/usr/bin/env bash
# Installs the Debian packages the project needs to build, run and test,
# skipping those already present. Needs root (or sudo) only when something is
# missing.
set -euo pipefail

packages=(
  g++ clang libclang-rt-14-dev cmake ninja-build pkg-config clang-format
  qt6-base-dev libgl-dev
  libssl-dev openssl libengine-gost-openssl
  libp11-kit-dev p11-kit p11-kit-modules softhsm2 libnss3 libnss3-tools
  libgtest-dev libgmock-dev libbenchmark-dev
  qt6-svg-dev desktop-file-utils binutils
  xvfb xauth x11-utils x11-apps xdotool netpbm fonts-dejavu-core openbox
  libx11-dev qt6-translations-l10n
  swtpm swtpm-tools tpm2-tools libtpm2-pkcs11-1 libtpm2-pkcs11-tools libtss2-tcti-swtpm0
  debhelper dpkg-dev fakeroot lintian appstream man-db
  locales weston qt6-wayland
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

sudo_cmd=()
if [ "$(id -u)" -ne 0 ]; then
  sudo_cmd=(sudo)
fi

if [ ${#missing[@]} -ne 0 ]; then
  echo "Installing: ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  "${sudo_cmd[@]}" apt-get update -qq
  "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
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
      echo "$l UTF-8" | "${sudo_cmd[@]}" tee -a /etc/locale.gen >/dev/null
    fi
  done
  "${sudo_cmd[@]}" locale-gen
fi
