#!/usr/bin/env bash
# The watch decode of the agent (BM_APIServer_WatchDecode: event watch
# lines split, decoded and applied to an informer's store) beside
# python3-kubernetes (Debian) unmarshalling the same lines with
# Watch.unmarshal_event into CoreV1Event objects, what its watch loop does per
# line. Both figures are events per second of CPU; target: ours at least
# 10 times the peer's.
#
#   bench/apiserver_watch_peer.sh [build-dir]   (default: build)
set -euo pipefail

BUILD=${1:-build}
source "$(dirname "${BASH_SOURCE[0]}")/build_info.sh"
print_build_info "$BUILD"
BENCH=$BUILD/bench/kelvane-bench
[[ -x $BENCH ]] || BENCH=$BUILD/bin/kelvane-bench
[[ -x $BENCH ]] || { echo "missing kelvane-bench: ninja -C $BUILD kelvane-bench" >&2; exit 1; }
MIN_RATIO=${MIN_RATIO:-10}

TMP=$(mktemp -d)
trap 'rm -rf "$TMP"' EXIT

ours=$(KELVANE_BENCH_EVENTLINES=$TMP/lines.json "$BENCH" --benchmark_filter='^BM_APIServer_WatchDecode$' \
  --benchmark_repetitions=3 --benchmark_report_aggregates_only=true --benchmark_format=json |
  /usr/bin/python3 -c 'import json,sys; d=json.load(sys.stdin); print("%.0f" % [b for b in d["benchmarks"] if b["name"].endswith("_median")][0]["events_per_s"])')

peer=$(/usr/bin/python3 - "$TMP/lines.json" <<'PY'
import sys, time
from kubernetes import watch
lines = open(sys.argv[1]).read().splitlines()
w = watch.Watch()
start = time.process_time()
n = 0
while time.process_time() - start < 2:
    for line in lines:
        w.unmarshal_event(line, "CoreV1Event")
        n += 1
print("%.0f" % (n / (time.process_time() - start)))
PY
)

ratio=$(/usr/bin/python3 -c "print('%.1f' % ($ours / $peer))")
echo "agent: $ours events/s  python3-kubernetes: $peer events/s  ratio: ${ratio}x (target >= ${MIN_RATIO}x)"
/usr/bin/python3 -c "import sys; sys.exit(0 if $ours / $peer >= $MIN_RATIO else 1)"
