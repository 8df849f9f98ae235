#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Builds the fuzz targets (the "fuzz" preset, clang + libFuzzer) and runs
# each for a bounded time on a working copy of its seed corpus:
#   cert_fuzz    certificate decoding and key comparison
#   module_fuzz  the crypt layer over a PKCS#11 module whose answers come
#                from the fuzzer's bytes (listing, export, comparison, write)
# Fails when the build fails or a target finds a crash, a hang (an input
# running longer than 10 s) or an allocation above 256 MiB; the crashing
# inputs are then kept and their folder printed. Prints each target's
# executions and coverage (libFuzzer's cov and ft figures).
#
#   FUZZ_SECONDS   run time of each target (default 60)
#   FUZZ_TARGETS   the targets to run (default: "cert_fuzz module_fuzz")
#   FUZZ_BUILD_DIR build folder (default: the preset's, build-fuzz)
set -euo pipefail
cd "$(dirname "$0")/.."

seconds="${FUZZ_SECONDS:-60}"
targets="${FUZZ_TARGETS:-cert_fuzz module_fuzz}"
build_args=()
if [[ -n "${FUZZ_BUILD_DIR:-}" ]]; then
  build_args=(-B "$FUZZ_BUILD_DIR")
fi

cmake --preset fuzz "${build_args[@]}"
build_dir="${FUZZ_BUILD_DIR:-build-fuzz}"
# shellcheck disable=SC2086 # one word per target
cmake --build "$build_dir" --target $targets -j2

# corpus_of <target>: its seed folder.
corpus_of() {
  case "$1" in
    cert_fuzz) echo tests/platform/crypt/fuzz/corpus ;;
    module_fuzz) echo tests/platform/crypt/fuzz/module_corpus ;;
    *) echo "unknown fuzz target $1" >&2; return 1 ;;
  esac
}

failed=0
summary=()
for target in $targets; do
  seeds="$(corpus_of "$target")"
  work="$(mktemp -d "${TMPDIR:-/tmp}/ordavik-$target.XXXXXX")"
  mkdir -p "$work/corpus" "$work/artifacts"
  cp "$seeds"/* "$work/corpus/"
  log="$work/fuzz.log"
  status=0
  echo "== $target: $seconds s"
  ASAN_OPTIONS="detect_leaks=1:abort_on_error=1" \
  UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1" \
  LSAN_OPTIONS="suppressions=$PWD/tests/lsan.supp:print_suppressions=0" \
    "$build_dir/tests/$target" -max_total_time="$seconds" -timeout=10 -malloc_limit_mb=256 \
    -max_len=1024 -print_final_stats=1 -artifact_prefix="$work/artifacts/" "$work/corpus" \
    2>&1 | tee "$log" >/dev/null || status=$?
  runs="$(grep -Eo 'Done [0-9]+ runs' "$log" | grep -Eo '[0-9]+' || true)"
  last="$(grep -E '^#[0-9]+' "$log" | tail -1 || true)"
  cov="$(grep -Eo 'cov: [0-9]+' <<<"$last" | grep -Eo '[0-9]+' || true)"
  ft="$(grep -Eo 'ft: [0-9]+' <<<"$last" | grep -Eo '[0-9]+' || true)"
  if [[ $status -ne 0 ]] || compgen -G "$work/artifacts/*" >/dev/null; then
    grep -E 'ERROR|SUMMARY|^ *#[0-9]+ 0x' "$log" | head -20 >&2 || true
    echo "$target FAILED (status $status); crashing inputs in $work/artifacts, log $log" >&2
    summary+=("$target: FAILED, see $work")
    failed=1
    continue
  fi
  answers="$(grep -Eo '[0-9]+ module answers' "$log" | tail -1 || true)"
  summary+=("$target: ${runs:-?} executions in $seconds s, cov ${cov:-?}, ft ${ft:-?}${answers:+, $answers}, no crash")
  rm -rf "$work"
done
printf '%s\n' "${summary[@]}"
exit "$failed"
