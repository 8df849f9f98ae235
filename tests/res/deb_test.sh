#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Builds the Debian packages as README says (tools/package.sh: the source
# package, then the binary packages from it with their build-time tests), has
# lintian (every level) and appstreamcli judge them, checks that the source
# package holds exactly the tree's files, unpacks the binary package into a
# throwaway root and checks that each file is where the freedesktop and Debian
# rules put it, then starts the unpacked program once from its desktop entry's
# Exec line, on a SoftHSM2 token, to its dialog and a clean exit.
#
# Usage: deb_test.sh <source dir> <package out dir> <project version>
#                    <ordavik_demo_token> <shown probe library>
set -euo pipefail

source=$1
out=$2
version=$3
demo_tool=$4
probe=$5

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

failures=0
fail() { echo "FAIL: $*" >&2; failures=$((failures + 1)); }

# The tree must be as clean after the build as before it: debhelper's and
# CMake's leftovers (debian/.debhelper, obj-*) are not ignored, so git would
# list them.
tree_state() { git -C "$source" status --porcelain --untracked-files=all; }
before=$(tree_state)
start=$(date +%s)
"$source/tools/package.sh" "$out" >"$work/build.log" 2>&1 || {
  tail -n 40 "$work/build.log" >&2
  echo "FAIL: tools/package.sh failed" >&2
  exit 1
}
echo "package build: $(($(date +%s) - start)) s"
after=$(tree_state)
[ "$before" = "$after" ] || fail "the package build changed the source tree: $(diff <(echo "$before") <(echo "$after"))"

arch=$(dpkg --print-architecture)
# The version is the project's with Debian revision 1.
deb=$out/ordavik_${version}-1_${arch}.deb
dbgsym=$out/ordavik-dbgsym_${version}-1_${arch}.deb
dsc=$out/ordavik_${version}-1.dsc
changes=$out/ordavik_${version}-1_${arch}.changes
[ -f "$deb" ] || { echo "FAIL: no $deb (version from CMakeLists.txt)" >&2; exit 1; }
[ -f "$dbgsym" ] || fail "no debug symbol package $dbgsym"
[ -f "$changes" ] || fail "no $changes"

# ---- the build-time tests ran, and passed ----
tests_line=$(grep -E '^[0-9]+% tests passed, [0-9]+ tests failed out of [0-9]+' "$work/build.log" || true)
case "$tests_line" in
  "100% tests passed, 0 tests failed out of "*) echo "build-time tests: ${tests_line#*out of } passed" ;;
  *) fail "the package build ran no tests, or some failed: '${tests_line}'" ;;
esac

# ---- the source package: 3.0 (quilt), the tree's files exactly, debian/ apart ----
if [ ! -f "$dsc" ]; then
  fail "no source package $dsc"
else
  grep -qx 'Format: 3.0 (quilt)' "$dsc" || fail "the source package is not 3.0 (quilt): $(grep '^Format' "$dsc")"
  grep -qx "Version: ${version}-1" "$dsc" || fail "the source package's version is not ${version}-1"
  orig=$out/ordavik_${version}.orig.tar.xz
  if [ -f "$orig" ]; then
    ! tar -tJf "$orig" | grep -q "^ordavik-${version}/debian/" ||
      fail "the upstream tarball carries debian/"
  else
    fail "no upstream tarball $orig"
  fi
  if dpkg-source --no-copy --skip-patches -x "$dsc" "$work/source" >"$work/source.log" 2>&1; then
    expected=$(git -C "$source" ls-files --cached --others --exclude-standard |
      while IFS= read -r f; do [ -e "$source/$f" ] && printf '%s\n' "$f"; done | LC_ALL=C sort)
    got=$(cd "$work/source" && find . -type f -o -type l | sed 's|^\./||' | LC_ALL=C sort)
    [ "$expected" = "$got" ] ||
      fail "the source package's files are not the tree's: $(diff <(echo "$expected") <(echo "$got") | head -n 20)"
  else
    fail "dpkg-source cannot unpack $dsc: $(cat "$work/source.log")"
  fi
fi

# ---- the control fields: dh_shlibdeps' dependencies, the first token's packages ----
field() { dpkg-deb -f "$deb" "$1"; }
[ "$(field Package)" = ordavik ] || fail "package is named '$(field Package)'"
[ "$(field Version)" = "${version}-1" ] || fail "version '$(field Version)', project says ${version}"
depends=$(field Depends)
for lib in libqt6widgets6 libqt6gui6 libqt6core6 libssl3 libp11-kit0 libc6 libstdc++6; do
  tr ',' '\n' <<<"$depends" | awk '{print $1}' | grep -qxF "$lib" ||
    fail "Depends lacks ${lib}: $depends"
done
# OpenSC's module cannot start without the PC/SC daemon; a Wayland session
# without an X server needs Qt's Wayland platform.
for recommended in opensc-pkcs11 pcscd qt6-wayland; do
  tr ',' '\n' <<<"$(field Recommends)" | awk '{print $1}' | grep -qxF "$recommended" ||
    fail "$recommended is not recommended: $(field Recommends)"
done
grep -qw softhsm2 <<<"$(field Suggests)" || fail "softhsm2 is not suggested"

# ---- lintian at every level, pedantic included: not a single tag ----
# The .changes names the source package and both binary packages, so one run
# judges them all. Overrides (each with its reason in debian/) stay silent.
# Tags go to standard output; standard error carries lintian's own notes (it
# remarks on running as root, as CI does) and shows only when it fails.
if [ -f "$changes" ]; then
  lintian_status=0
  report=$(lintian -I -E --pedantic --fail-on error,warning,info,pedantic "$changes" 2>"$work/lintian.err") ||
    lintian_status=$?
  [ -z "$report" ] || fail "lintian -I -E --pedantic on $(basename "$changes"): $report"
  [ "$lintian_status" -eq 0 ] || fail "lintian on $(basename "$changes") failed: $(cat "$work/lintian.err")"
fi

# ---- the unpacked files ----
root=$work/root
dpkg-deb -x "$deb" "$root"
id=org.ordavik.ordavik
entry=$root/usr/share/applications/$id.desktop
metainfo=$root/usr/share/metainfo/$id.metainfo.xml

[ -f "$entry" ] || fail "no desktop entry at /usr/share/applications/$id.desktop"
if report=$(desktop-file-validate "$entry" 2>&1); then
  [ -z "$report" ] || fail "desktop-file-validate remarks on the entry: $report"
else
  fail "desktop-file-validate rejects the entry: $report"
fi

[ -f "$metainfo" ] || fail "no AppStream metadata at /usr/share/metainfo/$id.metainfo.xml"
# Pedantic: even its hints count (they still exit 0, so its report is read).
if ! report=$(appstreamcli validate --pedantic --no-net "$metainfo" 2>&1); then
  fail "appstreamcli rejects the metadata: $report"
elif printf '%s\n' "$report" | grep -Eq '^[EWIP]: '; then
  fail "appstreamcli --pedantic remarks on the metadata: $report"
fi
# The tree as a software centre sees it: metadata, the entry it names and
# the icon that entry names, together.
if ! report=$(appstreamcli validate-tree --no-net "$root" 2>&1); then
  fail "appstreamcli rejects the installed tree: $report"
fi
grep -q "<id>$id</id>" "$metainfo" || fail "the metadata's id is not $id"
grep -q "<launchable type=\"desktop-id\">$id.desktop</launchable>" "$metainfo" ||
  fail "the metadata does not launch $id.desktop"
grep -q '<binary>ordavik</binary>' "$metainfo" || fail "the metadata does not provide the binary"
for tag in 'name xml:lang="ru"' 'summary xml:lang="ru"' 'p xml:lang="ru"' 'content_rating' 'screenshot'; do
  grep -q "<$tag" "$metainfo" || fail "the metadata has no <$tag>"
done

for size in 16 32 48 64 128 256; do
  [ -f "$root/usr/share/icons/hicolor/${size}x${size}/apps/ordavik.png" ] ||
    fail "no ${size}x${size} icon in the hicolor theme"
done
[ -f "$root/usr/share/icons/hicolor/scalable/apps/ordavik.svg" ] || fail "no scalable icon"
grep -qx 'Icon=ordavik' "$entry" || fail "the entry does not name the icon ordavik"

for page in usr/share/man/man1/ordavik.1.gz usr/share/man/ru/man1/ordavik.1.gz; do
  if [ ! -f "$root/$page" ]; then
    fail "no manual page /$page"
    continue
  fi
  report=$(LC_ALL=C.UTF-8 MANWIDTH=80 man --warnings -E UTF-8 -l "$root/$page" 2>&1 >/dev/null)
  [ -z "$report" ] || fail "man --warnings on /$page: $report"
  text=$(LC_ALL=C.UTF-8 MANWIDTH=200 man -E UTF-8 -l "$root/$page" 2>/dev/null)
  for word in ORDAVIK_PKCS11_MODULES SOFTHSM2_CONF LANGUAGE LC_MESSAGES QT_LOGGING_RULES \
              .config/pkcs11/modules "$version"; do
    grep -qF -- "$word" <<<"$text" || fail "/$page does not mention $word"
  done
done

for doc in copyright changelog.Debian.gz; do
  [ -f "$root/usr/share/doc/ordavik/$doc" ] || fail "no /usr/share/doc/ordavik/$doc"
done
# The licence, as Debian's rules ask: named in machine-readable form, its text
# the system's own copy.
copyright=$root/usr/share/doc/ordavik/copyright
if [ -f "$copyright" ]; then
  grep -qx 'Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/' "$copyright" ||
    fail "the copyright file is not in the machine-readable format"
  grep -qx 'License: Apache-2.0' "$copyright" || fail "the copyright file grants no Apache-2.0 licence"
  grep -qF '/usr/share/common-licenses/Apache-2.0' "$copyright" ||
    fail "the copyright file does not point at /usr/share/common-licenses/Apache-2.0"
fi
grep -q '<project_license>Apache-2.0</project_license>' "$metainfo" ||
  fail "the metadata's project_license is not Apache-2.0"

bin=$root/usr/bin/ordavik
if [ ! -x "$bin" ]; then
  fail "no executable at /usr/bin/ordavik"
else
  ! readelf -SW "$bin" | grep -qF ' .debug_info ' || fail "/usr/bin/ordavik is not stripped"
  readelf -p .ordavik_version "$bin" | grep -qF "FileVersion=${version}" ||
    fail "/usr/bin/ordavik's version block does not say ${version}"
  # The debug information went to the -dbgsym package, under the build id.
  build_id=$(readelf -n "$bin" | sed -n 's/.*Build ID: *//p')
  if [ -z "$build_id" ]; then
    fail "/usr/bin/ordavik has no build id"
  elif [ -f "$dbgsym" ]; then
    debug=usr/lib/debug/.build-id/${build_id:0:2}/${build_id:2}.debug
    listing=$(dpkg-deb -c "$dbgsym")
    grep -qF "./$debug" <<<"$listing" || fail "the -dbgsym package has no /$debug"
  fi
fi

# ---- a start from the menu entry's Exec line, offscreen, on a test token ----
"$demo_tool" "$work/demo" >/dev/null
exec_line=$(sed -n 's/^Exec=//p' "$entry")
[ -n "$exec_line" ] || fail "the entry has no Exec line"
status=0
(
  cd "$work"
  export PATH="$root/usr/bin:$PATH" QT_QPA_PLATFORM=offscreen LANG=C.UTF-8
  unset DISPLAY WAYLAND_DISPLAY LANGUAGE LC_ALL LC_MESSAGES
  export SOFTHSM2_CONF="$work/demo/softhsm2.conf"
  export ORDAVIK_PKCS11_MODULES
  ORDAVIK_PKCS11_MODULES=$(cat "$work/demo/pkcs11-modules")
  export ORDAVIK_SHOWN_PROBE_OUT="$work/shown" LD_PRELOAD="$probe"
  # Field codes (%f, %u, ...) would be the launcher's to fill; the entry has
  # none, as the program takes no arguments.
  timeout 60 sh -c "exec $exec_line"
) >"$work/run.log" 2>&1 || status=$?
resolved=$(PATH="$root/usr/bin:$PATH" command -v "${exec_line%% *}" || true)
[ "$resolved" = "$bin" ] || fail "the Exec line starts '$resolved', not the packaged /usr/bin/ordavik"
[ "$status" -eq 0 ] || fail "the program ended with status $status: $(cat "$work/run.log")"
# The demo token: one provider, four containers still without a certificate.
shown=$(cat "$work/shown" 2>/dev/null || true)
[ "$shown" = "shown 1 4" ] || fail "dialog shown as '$shown', expected 'shown 1 4'"

# ---- the command-line program's own package: no Qt, its pages, a write ----
cli=$out/ordavik-cert_${version}-1_${arch}.deb
if [ ! -f "$cli" ]; then
  fail "no $cli"
else
  tr ',' '\n' <<<"$(field Recommends)" | awk '{print $1}' | grep -qxF ordavik-cert ||
    fail "ordavik does not recommend ordavik-cert: $(field Recommends)"
  cli_depends=$(dpkg-deb -f "$cli" Depends)
  ! grep -qi 'qt6' <<<"$cli_depends" || fail "ordavik-cert depends on Qt: $cli_depends"
  [ -f "$out/ordavik-cert-dbgsym_${version}-1_${arch}.deb" ] || fail "no ordavik-cert-dbgsym package"
  cli_root=$work/cli-root
  dpkg-deb -x "$cli" "$cli_root"
  [ ! -e "$root/usr/bin/ordavik-cert" ] || fail "ordavik ships /usr/bin/ordavik-cert too"
  [ -f "$cli_root/usr/share/bash-completion/completions/ordavik-cert" ] ||
    fail "no bash completion for ordavik-cert"
  for page in usr/share/man/man1/ordavik-cert.1.gz usr/share/man/ru/man1/ordavik-cert.1.gz; do
    [ -f "$cli_root/$page" ] || { fail "no manual page /$page"; continue; }
    report=$(LC_ALL=C.UTF-8 MANWIDTH=80 man --warnings -E UTF-8 -l "$cli_root/$page" 2>&1 >/dev/null)
    [ -z "$report" ] || fail "man --warnings on /$page: $report"
  done
  # The unpacked program, with no display, writes a demo certificate.
  cli_status=0
  (
    export SOFTHSM2_CONF="$work/demo/softhsm2.conf"
    export ORDAVIK_PKCS11_MODULES
    ORDAVIK_PKCS11_MODULES=$(cat "$work/demo/pkcs11-modules")
    unset DISPLAY WAYLAND_DISPLAY
    "$cli_root/usr/bin/ordavik-cert" write "$work/demo/certificates/exchange-only.cer"
  ) >"$work/cli.log" 2>&1 || cli_status=$?
  [ "$cli_status" -eq 0 ] || fail "the packaged ordavik-cert ended with $cli_status: $(cat "$work/cli.log")"
fi

[ "$failures" -eq 0 ] || exit 1
echo "Debian package: all checks passed"
