#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Checks that every source file git knows of carries the project's licence
# line, SPDX-License-Identifier: Apache-2.0, among its first three lines
# (after a #! line): C++ sources and headers, scripts, CMake files, the
# packaging's rules and tests, the manual pages' sources, the completion.
# Prints the files without it and exits 1 when there is one.
#
#   tools/spdx.sh
set -euo pipefail
cd "$(dirname "$0")/.."

missing=0
while IFS= read -r -d '' file; do
  if ! head -n 3 "$file" | grep -q 'SPDX-License-Identifier: Apache-2\.0'; then
    echo "no SPDX-License-Identifier line: $file" >&2
    missing=1
  fi
done < <(git ls-files -z -- '*.cpp' '*.h' '*.def' '*.sh' '*.cmake' 'CMakeLists.txt' \
  '**/CMakeLists.txt' '*.1.in' 'debian/rules' 'debian/tests/*' 'ordavik-cert/bash-completion' |
  grep -zv '^debian/tests/control$')
exit "$missing"
