#!/usr/bin/env bash
# Cold SQL obfuscation (BM_Obfuscate_SQLCold: no query cache, one thread)
# beside pt-fingerprint (Debian percona-toolkit) fingerprinting 50,000
# queries of the same shape: a join, an IN list, strings, dates and a
# LIMIT, about 300 bytes each. Both figures are queries per CPU-second;
# target: ours at least 5 times the peer's (measured here at about 47,000).
#
#   bench/obfuscate_peer.sh [build-dir]   (default: build)
set -euo pipefail

BUILD=${1:-build}
BENCH=$BUILD/bench/kelvane-bench
[[ -x $BENCH ]] || BENCH=$BUILD/bin/kelvane-bench
[[ -x $BENCH ]] || { echo "missing kelvane-bench: ninja -C $BUILD kelvane-bench" >&2; exit 1; }
PEER=${PEER:-/usr/bin/pt-fingerprint}
[[ -x $PEER ]] || { echo "missing $PEER (Debian percona-toolkit)" >&2; exit 1; }
QUERIES=${QUERIES:-50000}
MIN_RATIO=${MIN_RATIO:-5}

TMP=$(mktemp -d)
trap 'rm -rf "$TMP"' EXIT

/usr/bin/python3 - "$TMP/queries.sql" "$QUERIES" <<'PY'
import sys
path, n = sys.argv[1], int(sys.argv[2])
with open(path, "w") as f:
    for i in range(n):
        f.write("SELECT u.id, u.name, o.total, o.created_at FROM users u JOIN orders o ON o.user_id = u.id "
                "WHERE u.status IN (%d, %d, 3, 5, 8) AND o.created_at BETWEEN '2024-01-%02d 00:00:00' AND "
                "'2024-12-31 23:59:59' AND u.email LIKE 'user%d%%@example.com' AND o.note = 'priority' "
                "ORDER BY o.created_at DESC LIMIT %d;\n" % (i % 7, i % 11, i % 28 + 1, i, 10 + i % 90))
PY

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
echo "obfuscator (cold, no cache): $ours queries per CPU-second"
ratio=$(awk -v a="$ours" -v b="$peer_qps" 'BEGIN { printf "%.1f", a / b }')
echo "ratio: ${ratio}x (target: at least ${MIN_RATIO}x)"
awk -v r="$ratio" -v m="$MIN_RATIO" 'BEGIN { exit !(r >= m) }'
