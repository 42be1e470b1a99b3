#!/usr/bin/env bash
# `make test`: installs what is missing, configures, builds and runs every
# test through ctest, then prints where the time went: the wall time of each
# step, and the tests' own seconds by kind (unit, e2e, style, fuzz corpora)
# with the slowest ones. The summary is printed whether the run passed or not.
#
#   scripts/timed-test.sh            (the Makefile sets MAKE, BUILD_DIR, JOBS)
set -uo pipefail

MAKE=${MAKE:-make}
BUILD_DIR=${BUILD_DIR:-build}
JOBS=${JOBS:-$(nproc)}
junit=$(mktemp /tmp/kelvane-ctest.XXXXXX.xml)
steps=()
t0=$(date +%s)

summary() {
  local rc=$?
  echo
  echo "== where the time went ($(nproc) cores, JOBS=$JOBS) =="
  for s in "${steps[@]}"; do printf '  %-10s %6s s\n' ${s}; done
  printf '  %-10s %6s s\n' total $(($(date +%s) - t0))
  if [[ -s $junit ]]; then
    /usr/bin/python3 - "$junit" <<'PY'
import collections, sys, xml.etree.ElementTree as ET
cases = [(c.get("name"), float(c.get("time") or 0)) for c in ET.parse(sys.argv[1]).getroot().iter("testcase")]
def kind(name):
    prefix = name.split(".")[0]
    return prefix if prefix in ("e2e", "style", "fuzz") else "unit"
seconds, count = collections.Counter(), collections.Counter()
for name, t in cases:
    seconds[kind(name)] += t
    count[kind(name)] += 1
print("  tests' own seconds (they run side by side, so they add up past the wall time):")
for k, t in seconds.most_common():
    print("    %-8s %7.0f s  (%d tests)" % (k, t, count[k]))
print("  slowest:")
for name, t in sorted(cases, key=lambda c: -c[1])[:8]:
    print("    %7.1f s  %s" % (t, name))
PY
  fi
  rm -f "$junit"
  exit $rc
}
trap summary EXIT

step() {
  local name=$1 start rc
  shift
  start=$(date +%s)
  "$@"
  rc=$?
  steps+=("$name $(($(date +%s) - start))")
  return $rc
}

step install "$MAKE" --no-print-directory deps || exit
step configure "$MAKE" --no-print-directory configure || exit
step build "$MAKE" --no-print-directory build || exit
# Two ctest slots per core: a unit test takes two, an end-to-end test (which
# mostly waits on its programs) one (see cmake/Kelvane.cmake). The suite
# sees empty product folders of its own where it can (scripts/product_folders.py).
folders=$(cd "$(dirname "$0")" && pwd)/product_folders.py
step tests bash -c 'cd "$1" && exec /usr/bin/python3 "$4" isolate -- ctest --output-on-failure -j "$2" --output-junit "$3"' \
  _ "$BUILD_DIR" "$((JOBS * 2))" "$junit" "$folders"
