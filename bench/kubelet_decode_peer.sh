#!/usr/bin/env bash
# The kubelet pod list decoder (BM_Kubelet_PodListDecode: decode and
# filter) beside python3-kubernetes (Debian) deserializing the same body
# into a V1PodList, the typed decode its clients do. The body is the pod
# list of a full node: 110 pods of test/kubelet_standin.py, about 540 KB.
# Both figures are milliseconds of CPU per decode; target: ours at least
# 10 times faster (the peer measured here at about 200 ms).
#
#   bench/kubelet_decode_peer.sh [build-dir]   (default: build)
set -euo pipefail

BUILD=${1:-build}
source "$(dirname "${BASH_SOURCE[0]}")/build_info.sh"
print_build_info "$BUILD"
BENCH=$BUILD/bench/kelvane-bench
[[ -x $BENCH ]] || BENCH=$BUILD/bin/kelvane-bench
[[ -x $BENCH ]] || { echo "missing kelvane-bench: ninja -C $BUILD kelvane-bench" >&2; exit 1; }
SOURCE=$(cd "$(dirname "$0")/.." && pwd)
PODS=${PODS:-110}
RUNS=${RUNS:-5}
MIN_RATIO=${MIN_RATIO:-10}

TMP=$(mktemp -d)
trap 'rm -rf "$TMP"' EXIT

peer_ms=$(/usr/bin/python3 - "$SOURCE/test" "$TMP/pods.json" "$PODS" "$RUNS" <<'PY'
import json, sys, time
sys.path.insert(0, sys.argv[1])
import kubelet_standin
from kubernetes.client import ApiClient
body = json.dumps({"kind": "PodList", "apiVersion": "v1", "metadata": {}, "items": kubelet_standin.node_pods(int(sys.argv[3]))})
open(sys.argv[2], "w").write(body)
class Resp:
    data = body
client = ApiClient()
runs = int(sys.argv[4])
start = time.process_time()
for _ in range(runs):
    pods = client.deserialize(Resp(), "V1PodList")
assert len(pods.items) == int(sys.argv[3])
print("%.1f" % ((time.process_time() - start) / runs * 1000))
PY
)
size=$(stat -c %s "$TMP/pods.json")
echo "python3-kubernetes deserialize to V1PodList: $PODS pods, $size bytes: $peer_ms ms CPU per decode"

KELVANE_BENCH_PODLIST=$TMP/pods.json "$BENCH" --benchmark_filter="^BM_Kubelet_PodListDecode/$PODS\$" \
  --benchmark_format=json --benchmark_min_time=1 > "$TMP/bench.json" 2> /dev/null
ours_ms=$(/usr/bin/python3 -c '
import json, sys
b = json.load(open(sys.argv[1]))["benchmarks"][0]
print("%.2f" % (b["cpu_time"] / {"ns": 1e6, "us": 1e3, "ms": 1, "s": 1e-3}[b["time_unit"]]))
' "$TMP/bench.json")
echo "kubelet pod list decoder (decode and filter): $ours_ms ms CPU per decode"
ratio=$(awk -v a="$peer_ms" -v b="$ours_ms" 'BEGIN { printf "%.1f", a / b }')
echo "ratio: ${ratio}x (target >= ${MIN_RATIO}x)"
awk -v r="$ratio" -v m="$MIN_RATIO" 'BEGIN { exit !(r >= m) }'
