#!/usr/bin/env bash
# The toolkit of the tray program stays in its sources: Qt headers are
# included only by cmd/lumora/*.cpp (never by a header, which could carry
# them into other units, and nowhere else in the tree), so no other unit
# pays for parsing them. Any finding fails. Run by ctest as
# style.qt_includes.
#
#   scripts/check-qt-includes.sh [source-dir]
set -euo pipefail

cd "${1:-$(dirname "$0")/..}"
found=$(grep -rnE --include='*.cpp' --include='*.h' --include='*.hpp' --include='*.cc' --include='*.inc' \
  '^[[:space:]]*#[[:space:]]*include[[:space:]]*[<"](Qt[A-Za-z]*/|Q[A-Z][A-Za-z]*(\.h)?[>"]|qt[a-z]*\.h)' \
  cmd pkg platform relaypack runbridge tools bench test 2>/dev/null |
  grep -vE '^cmd/lumora/[^/]+\.cpp:' || true)
if [[ -n $found ]]; then
  echo "Qt headers included outside cmd/lumora/*.cpp:" >&2
  echo "$found" >&2
  exit 1
fi
echo "no findings"
