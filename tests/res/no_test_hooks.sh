#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# The built program carries no test hook: every hook lives in a namespace
# `testing` (platform/*/testing.h) inside a library only tests link, so no
# symbol of the program may be in one.
#
# Usage: no_test_hooks.sh <program>
set -euo pipefail

program=$1
symbols=$(nm -C --defined-only "$program")
# A program without a symbol table would pass the check below unread.
if ! grep -q ' AfxWinMain(' <<<"$symbols"; then
  echo "FAIL: $program has no symbol table to check (AfxWinMain not found)" >&2
  exit 1
fi
if hooks=$(grep -F '::testing::' <<<"$symbols"); then
  echo "FAIL: $program carries test hooks:" >&2
  echo "$hooks" >&2
  exit 1
fi
echo "no test hooks in $program ($(wc -l <<<"$symbols") symbols read)"
