#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Installs the build into a throwaway prefix with --strip, as README says,
# and checks what landed there.
#
# Usage: install_test.sh <build dir> <source dir> <expected version block>
set -euo pipefail

build=$1
source=$2
expected=$3

prefix=$(mktemp -d)
trap 'rm -rf "$prefix"' EXIT

failures=0
fail() { echo "FAIL: $*" >&2; failures=$((failures + 1)); }

cmake --install "$build" --prefix "$prefix" --strip >/dev/null

# The desktop entry: accepted without a single remark, in both languages.
entry=$prefix/share/applications/org.ordavik.ordavik.desktop
if [ ! -f "$entry" ]; then
  fail "no desktop entry at $entry"
else
  if ! report=$(desktop-file-validate "$entry" 2>&1); then
    fail "desktop-file-validate rejects the entry: $report"
  elif [ -n "$report" ]; then
    fail "desktop-file-validate remarks on the entry: $report"
  fi
  for key in Name Comment Name'\[ru\]' Comment'\[ru\]'; do
    grep -Eq "^${key}=.+" "$entry" || fail "the entry has no ${key//\\/} line"
  done
  grep -qx 'Icon=ordavik' "$entry" || fail "the entry does not name the icon ordavik"
  grep -qx 'Exec=ordavik' "$entry" || fail "the entry does not start ordavik without arguments"
fi

# The AppStream metadata, under the entry's name, accepted without the network.
metainfo=$prefix/share/metainfo/org.ordavik.ordavik.metainfo.xml
if [ ! -f "$metainfo" ]; then
  fail "no AppStream metadata at $metainfo"
elif ! report=$(appstreamcli validate --no-net "$metainfo" 2>&1); then
  fail "appstreamcli rejects the metadata: $report"
fi

# The manual page, English and Russian, without a warning from man.
for page in share/man/man1/ordavik.1 share/man/ru/man1/ordavik.1; do
  if [ ! -f "$prefix/$page" ]; then
    fail "no manual page $page"
  elif report=$(LC_ALL=C.UTF-8 MANWIDTH=80 man --warnings -E UTF-8 -l "$prefix/$page" 2>&1 >/dev/null) &&
    [ -n "$report" ]; then
    fail "man --warnings on $page: $report"
  fi
done

# The icon theme: a PNG of its own size in each size folder, and the drawing.
for size in 16 32 48 64 128 256; do
  png=$prefix/share/icons/hicolor/${size}x${size}/apps/ordavik.png
  if [ ! -f "$png" ]; then
    fail "no ${size}x${size} icon"
    continue
  fi
  signature=$(od -An -tx1 -N8 "$png" | tr -d ' \n')
  [ "$signature" = 89504e470d0a1a0a ] || fail "${size}x${size} icon is not a PNG"
  # IHDR's width and height, big-endian, at bytes 16..23.
  read -r w h < <(od -An -tu1 -j16 -N8 "$png" |
    awk '{print $1*16777216+$2*65536+$3*256+$4, $5*16777216+$6*65536+$7*256+$8}')
  [ "$w" = "$size" ] && [ "$h" = "$size" ] || fail "${size}x${size} icon is ${w}x${h}"
done
svg=$prefix/share/icons/hicolor/scalable/apps/ordavik.svg
cmp -s "$svg" "$source/res/ordavik.svg" || fail "the scalable icon is not res/ordavik.svg"
[ -z "$(find "$prefix/share" -name '*.xpm')" ] || fail "an XPM icon is still installed"

# The executable: stripped, and still carrying its version block.
bin=$prefix/bin/ordavik
if [ ! -x "$bin" ]; then
  fail "no executable at $bin"
else
  echo "installed ordavik: $(stat -c %s "$bin") bytes"
  sections=$(readelf -SW "$bin")
  for s in .symtab .debug_info .debug_line; do
    ! grep -qF " $s " <<<"$sections" || fail "the installed executable keeps $s"
  done
  block=$prefix/version_block.bin
  if ! objcopy -O binary --only-section=.ordavik_version "$bin" "$block" || [ ! -s "$block" ]; then
    fail "the installed executable has no .ordavik_version section"
  elif ! difference=$(diff "$expected" <(tr '\0' '\n' <"$block")); then
    fail "version block differs from res/version.h (< expected, > found): $difference"
  fi
fi

[ "$failures" -eq 0 ] || exit 1
echo "install layout: all checks passed"
