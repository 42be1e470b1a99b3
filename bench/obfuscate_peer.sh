#!/usr/bin/env bash
# Cold SQL obfuscation (BM_Obfuscate_SQLCold: no query cache, one thread,
# 50,000 distinct queries in turn, so the last-query memo never answers)
# beside pt-fingerprint (Debian percona-toolkit) fingerprinting the same
# 50,000 queries, written by sql-queries-bench (bench/sql_queries.h, the
# benchmark's own generator): a join, an IN list, strings, dates and a
# LIMIT, about 300 bytes each. Both figures are queries per CPU-second;
# target: ours at least 10 times the peer's (the peer measured here at
# 49,000-71,000; its figure includes its own start, about 0.02 CPU-s).
#
#   bench/obfuscate_peer.sh [build-dir]   (default: build)
#   ninja -C build kelvane-bench sql-queries-bench   (first)
set -euo pipefail

BUILD=${1:-build}
source "$(dirname "${BASH_SOURCE[0]}")/build_info.sh"
print_build_info "$BUILD"
BENCH=$BUILD/bench/kelvane-bench
[[ -x $BENCH ]] || BENCH=$BUILD/bin/kelvane-bench
[[ -x $BENCH ]] || { echo "missing kelvane-bench: ninja -C $BUILD kelvane-bench" >&2; exit 1; }
PEER=${PEER:-/usr/bin/pt-fingerprint}
[[ -x $PEER ]] || { echo "missing $PEER (Debian percona-toolkit)" >&2; exit 1; }
QUERIES=${QUERIES:-50000}
MIN_RATIO=${MIN_RATIO:-10}
GEN=$BUILD/bin/sql-queries-bench
[[ -x $GEN ]] || { echo "missing sql-queries-bench: ninja -C $BUILD sql-queries-bench" >&2; exit 1; }

TMP=$(mktemp -d)
trap 'rm -rf "$TMP"' EXIT

"$GEN" "$QUERIES" > "$TMP/queries.sql"

# The peer's CPU time (user + system) from its own accounting.
/usr/bin/time -f "%U %S" -o "$TMP/time" "$PEER" "$TMP/queries.sql" > "$TMP/fingerprints"
read -r user sys < "$TMP/time"
got=$(wc -l < "$TMP/fingerprints")
peer_qps=$(awk -v n="$QUERIES" -v u="$user" -v s="$sys" 'BEGIN { printf "%.0f", n / (u + s) }')
echo "pt-fingerprint: $QUERIES queries ($got fingerprints) in $(awk -v u="$user" -v s="$sys" 'BEGIN{print u+s}') CPU-s: $peer_qps queries per CPU-second"

"$BENCH" --benchmark_filter='^BM_Obfuscate_SQLCold$' --benchmark_format=json --benchmark_min_time=1 \
  > "$TMP/bench.json" 2> /dev/null
ours=$(/usr/bin/python3 -c '
import json, sys
b = json.load(open(sys.argv[1]))["benchmarks"][0]
# one thread: items per CPU-second
print("%.0f" % (b["iterations"] / (b["cpu_time"] * b["iterations"] / {"ns": 1e9, "us": 1e6, "ms": 1e3, "s": 1}[b["time_unit"]])))
' "$TMP/bench.json")
echo "obfuscator (cold: no cache, 50,000 distinct queries): $ours queries per CPU-second"
ratio=$(awk -v a="$ours" -v b="$peer_qps" 'BEGIN { printf "%.1f", a / b }')
echo "ratio: ${ratio}x (target: at least ${MIN_RATIO}x)"
awk -v r="$ratio" -v m="$MIN_RATIO" 'BEGIN { exit !(r >= m) }'
