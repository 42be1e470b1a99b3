#!/usr/bin/env bash
# The "snmp" check against what the net-snmp tools spend on the same data:
# snmpsim serves a device of 500 interfaces (13 ifTable/ifXTable columns,
# v2c); BM_SNMPCheck_Run500 runs the check with a 9-metric interface
# profile and metadata on (process CPU per run), and the reference is the
# summed CPU of `snmpbulkwalk -v2c -Cr10 -On` over the 13 columns plus one
# `snmpget` of the four scalars. Goal: check <= walks.
#
#   bench/snmp_peers.sh [build-dir]        (default: build)
#
# Environment: ROUNDS (20) walks of the reference, BENCH_MIN_TIME (5, seconds).
set -euo pipefail

ROOT=$(cd "$(dirname "$0")/.." && pwd)
BUILD=${1:-build}
source "$(dirname "${BASH_SOURCE[0]}")/build_info.sh"
print_build_info "$BUILD"
BENCH=$BUILD/bench/kelvane-bench
[[ -x $BENCH ]] || BENCH=$BUILD/bin/kelvane-bench
[[ -x $BENCH ]] || { echo "missing kelvane-bench: cmake --build $BUILD --target kelvane-bench" >&2; exit 1; }
command -v snmpsimd > /dev/null || { echo "missing snmpsimd (Debian snmpsim)" >&2; exit 1; }
command -v snmpbulkwalk > /dev/null || { echo "missing snmpbulkwalk (Debian snmp)" >&2; exit 1; }
ROUNDS=${ROUNDS:-20}
MIN_TIME=${BENCH_MIN_TIME:-5}
HOST=127.0.0.2
PORT=$(python3 -c 'import socket; s=socket.socket(socket.AF_INET, socket.SOCK_DGRAM); s.bind(("127.0.0.2", 0)); print(s.getsockname()[1])')

# snmpsimd drops to nobody: its folders must be readable (and the cache writable) by it.
TMP=$(mktemp -d /tmp/kelvane-snmp-bench-XXXXXX)
chmod 755 "$TMP"
mkdir -p "$TMP/data" "$TMP/cache"
chmod 755 "$TMP/data"
chmod 777 "$TMP/cache"
SIM=
cleanup() {
  [[ -n $SIM ]] && { kill "$SIM" 2>/dev/null || true; wait "$SIM" 2>/dev/null || true; }
  rm -rf "$TMP"
}
trap cleanup EXIT

python3 - "$TMP/data/public.snmprec" <<'PY'
import sys
rows = 500
cols = [  # (oid, type, value of row i)
    ("1.3.6.1.2.1.2.2.1.2", "4", lambda i: f"Ethernet interface {i}"),
    ("1.3.6.1.2.1.2.2.1.6", "4x", lambda i: f"0a1b2c{i:06x}"),
    ("1.3.6.1.2.1.2.2.1.7", "2", lambda i: "1"),
    ("1.3.6.1.2.1.2.2.1.8", "2", lambda i: "1" if i % 7 else "2"),
    ("1.3.6.1.2.1.2.2.1.13", "65", lambda i: str(i * 3)),
    ("1.3.6.1.2.1.2.2.1.14", "65", lambda i: str(i * 5)),
    ("1.3.6.1.2.1.2.2.1.19", "65", lambda i: str(i * 7)),
    ("1.3.6.1.2.1.2.2.1.20", "65", lambda i: str(i * 11)),
    ("1.3.6.1.2.1.31.1.1.1.1", "4", lambda i: f"eth{i}"),
    ("1.3.6.1.2.1.31.1.1.1.6", "70", lambda i: str(1000000 * i)),
    ("1.3.6.1.2.1.31.1.1.1.10", "70", lambda i: str(2000000 * i)),
    ("1.3.6.1.2.1.31.1.1.1.15", "66", lambda i: "1000"),
    ("1.3.6.1.2.1.31.1.1.1.18", "4", lambda i: f"uplink {i}"),
]
lines = [("1.3.6.1.2.1.1.1.0", "4", "Bench router"), ("1.3.6.1.2.1.1.2.0", "6", "1.3.6.1.4.1.99999.1.1"),
         ("1.3.6.1.2.1.1.3.0", "67", "12345"), ("1.3.6.1.2.1.1.5.0", "4", "bench-1")]
for oid, typ, val in cols:
    for i in range(1, rows + 1):
        lines.append((f"{oid}.{i}", typ, val(i)))
key = lambda l: [int(x) for x in l[0].split(".")]
with open(sys.argv[1], "w") as f:
    for oid, typ, val in sorted(lines, key=key):
        f.write(f"{oid}|{typ}|{val}\n")
PY
chmod 644 "$TMP/data/public.snmprec"

snmpsimd --process-user=nobody --process-group=nogroup --data-dir="$TMP/data" --cache-dir="$TMP/cache" \
  --agent-udpv4-endpoint=$HOST:$PORT --logging-method=null > "$TMP/sim.out" 2>&1 &
SIM=$!
for _ in $(seq 300); do
  snmpget -v2c -c public -t 1 -r 0 -On $HOST:$PORT 1.3.6.1.2.1.1.5.0 > /dev/null 2>&1 && break
  sleep 0.2
done

COLUMNS=(1.3.6.1.2.1.2.2.1.2 1.3.6.1.2.1.2.2.1.6 1.3.6.1.2.1.2.2.1.7 1.3.6.1.2.1.2.2.1.8 1.3.6.1.2.1.2.2.1.13
  1.3.6.1.2.1.2.2.1.14 1.3.6.1.2.1.2.2.1.19 1.3.6.1.2.1.2.2.1.20 1.3.6.1.2.1.31.1.1.1.1 1.3.6.1.2.1.31.1.1.1.6
  1.3.6.1.2.1.31.1.1.1.10 1.3.6.1.2.1.31.1.1.1.15 1.3.6.1.2.1.31.1.1.1.18)
rows=$(snmpbulkwalk -v2c -c public -Cr10 -On $HOST:$PORT 1.3.6.1.2.1.31.1.1.1.1 | wc -l)
echo "device: $rows interfaces at $HOST:$PORT"

# The reference: children's CPU (user + system) of ROUNDS rounds of walks and a get.
walk_ms=$(python3 - "$ROUNDS" "$HOST:$PORT" "${COLUMNS[@]}" <<'PY'
import resource, subprocess, sys
rounds, target, cols = int(sys.argv[1]), sys.argv[2], sys.argv[3:]
before = resource.getrusage(resource.RUSAGE_CHILDREN)
for _ in range(rounds):
    for c in cols:
        subprocess.run(["snmpbulkwalk", "-v2c", "-c", "public", "-Cr10", "-On", target, c], check=True,
                       stdout=subprocess.DEVNULL)
    subprocess.run(["snmpget", "-v2c", "-c", "public", "-On", target, "1.3.6.1.2.1.1.1.0", "1.3.6.1.2.1.1.2.0",
                    "1.3.6.1.2.1.1.3.0", "1.3.6.1.2.1.1.5.0"], check=True, stdout=subprocess.DEVNULL)
after = resource.getrusage(resource.RUSAGE_CHILDREN)
cpu = (after.ru_utime - before.ru_utime) + (after.ru_stime - before.ru_stime)
print(f"{cpu * 1000 / rounds:.2f}")
PY
)

out=$(KELVANE_SNMP_BENCH_PEER=$HOST:$PORT "$BENCH" --benchmark_filter='^BM_SNMPCheck_Run500' \
  --benchmark_min_time="$MIN_TIME" --benchmark_format=json 2>/dev/null)
check_ms=$(echo "$out" | python3 -c '
import json, sys
doc = json.load(sys.stdin)
b = [x for x in doc["benchmarks"] if x["name"].startswith("BM_SNMPCheck_Run500")][0]
if b.get("error_occurred"):
    sys.exit("BM_SNMPCheck_Run500: " + b.get("error_message", ""))
scale = {"ns": 1e-6, "us": 1e-3, "ms": 1.0, "s": 1e3}[b["time_unit"]]
print("%.2f %d" % (b["cpu_time"] * scale, b["iterations"]))
')
read -r check_ms iterations <<< "$check_ms"
echo "snmp check, one run (process CPU): ${check_ms} ms ($iterations runs)"
echo "snmpbulkwalk x13 + snmpget (CPU):   ${walk_ms} ms"
python3 -c "import sys; c, w = float(sys.argv[1]), float(sys.argv[2]); print('goal check <= walks:', 'met' if c <= w else 'NOT met', f'({c / w:.2f}x)')" "$check_ms" "$walk_ms"
