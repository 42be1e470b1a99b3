#!/usr/bin/env bash
# Test helpers stay in tests: no library or program source includes a
# *_testutil.h (STYLE.md). Tests, the helpers themselves, and the
# end-to-end and benchmark folders may. Any finding fails. Run by ctest as
# style.testutil.
#
#   scripts/check-testutil.sh [source-dir]
set -euo pipefail

cd "${1:-$(dirname "$0")/..}"
found=$(grep -rnE --include='*.cpp' --include='*.h' '^#include "[^"]*_testutil\.h"' cmd pkg platform relaypack tools |
  grep -vE '^[^:]*(_test\.cpp|_testutil\.(h|cpp)):' || true)
if [[ -n $found ]]; then
  echo "test helpers included outside tests:" >&2
  echo "$found" >&2
  exit 1
fi
echo "no findings"
