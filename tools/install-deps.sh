#!/usr/bin/env bash
# Installs the Debian packages the project's commands need (tools/run.sh,
# tools/test.sh, tools/package.sh, tools/fuzz.sh and the install test),
# skipping those already present. Needs root (or sudo) only when something is
# missing.
set -euo pipefail

packages=(
  build-essential g++ clang libclang-rt-14-dev cmake ninja-build pkg-config clang-format
  qt6-base-dev libgl-dev
  libssl-dev openssl libengine-gost-openssl
  libp11-kit-dev p11-kit p11-kit-modules softhsm2 libnss3 libnss3-tools
  libgtest-dev libgmock-dev libbenchmark-dev
  qt6-svg-dev desktop-file-utils binutils
  xvfb xauth x11-utils x11-apps xdotool netpbm fonts-dejavu-core openbox
  libx11-dev qt6-translations-l10n
  swtpm swtpm-tools tpm2-tools libtpm2-pkcs11-1 libtpm2-pkcs11-tools libtss2-tcti-swtpm0
  debhelper dpkg-dev fakeroot lintian appstream man-db
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

echo "Installing: ${missing[*]}"
if [ "$(id -u)" -ne 0 ]; then
  if ! command -v sudo >/dev/null; then
    echo "install-deps.sh: not root and sudo is not installed; as root run: apt-get install ${missing[*]}" >&2
    exit 1
  fi
  # sudo resets the environment, so the front end is set on its command line.
  apt_cmd=(sudo env DEBIAN_FRONTEND=noninteractive apt-get)
else
  apt_cmd=(env DEBIAN_FRONTEND=noninteractive apt-get)
fi
"${apt_cmd[@]}" update -qq
"${apt_cmd[@]}" install -y -qq --no-install-recommends "${missing[@]}"
