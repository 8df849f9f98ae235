#!/usr/bin/env bash
# Builds the certificate fuzz target (the "fuzz" preset, clang + libFuzzer)
# and runs it for a bounded time on a working copy of the seed corpus.
# Fails when the build fails or the target finds a crash; the crashing input
# is then kept and its path printed.
#
#   FUZZ_SECONDS   run time (default 60)
#   FUZZ_BUILD_DIR build folder (default: the preset's, build-fuzz)
set -euo pipefail
cd "$(dirname "$0")/.."

seconds="${FUZZ_SECONDS:-60}"
build_args=()
if [[ -n "${FUZZ_BUILD_DIR:-}" ]]; then
  build_args=(-B "$FUZZ_BUILD_DIR")
fi

cmake --preset fuzz "${build_args[@]}"
build_dir="${FUZZ_BUILD_DIR:-build-fuzz}"
cmake --build "$build_dir" --target cert_fuzz -j2

work="$(mktemp -d "${TMPDIR:-/tmp}/ordavik-fuzz.XXXXXX")"
mkdir -p "$work/corpus" "$work/artifacts"
cp tests/platform/crypt/fuzz/corpus/* "$work/corpus/"

log="$work/fuzz.log"
status=0
ASAN_OPTIONS="detect_leaks=1:abort_on_error=1" \
UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1" \
LSAN_OPTIONS="suppressions=$PWD/tests/lsan.supp:print_suppressions=0" \
  "$build_dir/tests/cert_fuzz" -max_total_time="$seconds" -print_final_stats=1 \
  -artifact_prefix="$work/artifacts/" "$work/corpus" 2>&1 | tee "$log" || status=$?

runs="$(grep -Eo 'Done [0-9]+ runs' "$log" | grep -Eo '[0-9]+' || true)"
if [[ $status -ne 0 ]] || compgen -G "$work/artifacts/*" >/dev/null; then
  echo "cert_fuzz FAILED (status $status); crashing inputs in $work/artifacts" >&2
  exit 1
fi
echo "cert_fuzz: ${runs:-?} executions in ${seconds} s, no crash"
rm -rf "$work"
