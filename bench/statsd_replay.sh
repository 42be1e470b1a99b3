#!/usr/bin/env bash
# How fast `agent zepstatsd-replay` sends a capture: RECORDS records of
# equal time (no pacing wait), zstd-compressed, into the null receiver on a
# Unix datagram socket (kelvane-statsd-null --socket). The replay command
# talks to a running agent's local API (the tag state calls), so an agent
# runs beside it without a statsd server; the replay's configuration names
# the null receiver's socket as zepstatsd_socket.
#
#   bench/statsd_replay.sh [build-dir]        (default: build)
#
# Target: at least 150,000 datagrams/s over the whole command (its start,
# the file's decompression and the two API calls included), every record
# received. Exit status 1 when missed, 2 ("VOID") when records were lost.
#
# Environment: RECORDS (200000).
set -euo pipefail

BUILD=${1:-build}
source "$(dirname "${BASH_SOURCE[0]}")/build_info.sh"
print_build_info "$BUILD"
ROOT=$(cd "$(dirname "$0")/.." && pwd)
AGENT=$BUILD/bin/agent
NULLRX=$BUILD/bin/kelvane-statsd-null
source "$ROOT/bench/peers_lib.sh"
for b in "$AGENT" "$NULLRX"; do
  [[ -x $b ]] || { echo "missing $b: ninja -C $BUILD agent kelvane-statsd-null" >&2; exit 1; }
done
RECORDS=${RECORDS:-200000}

TMP=$(mktemp -d /tmp/kelrplXXXX)
AGENT_PID=""
NULL_PID=""
cleanup() {
  if [[ -n $AGENT_PID ]]; then kill "$AGENT_PID" 2>/dev/null || true; wait "$AGENT_PID" 2>/dev/null || true; fi
  if [[ -n $NULL_PID ]]; then kill "$NULL_PID" 2>/dev/null || true; wait "$NULL_PID" 2>/dev/null || true; fi
  rm -rf "$TMP"
}
trap cleanup EXIT
trap 'exit 130' INT TERM HUP PIPE
echo "$(load_line)"

# The capture: RECORDS counters of one time.
python3 - "$TMP/capture" "$RECORDS" <<'EOF'
import struct, subprocess, sys
path, n = sys.argv[1], int(sys.argv[2])
def varint(x):
    out = b""
    while x >= 0x80:
        out += bytes([(x & 0x7F) | 0x80]); x >>= 7
    return out + bytes([x])
out = [bytes([0xD4, 0x74, 0xD0, 0x60, 0xF3, 0xFF, 0, 0])]
for i in range(n):
    p = b"bench.replay.%d:1|c|#env:bench" % (i % 1000)
    m = b"\x08" + varint(1700000000000000000) + b"\x10" + varint(len(p)) + b"\x1a" + varint(len(p)) + p
    out.append(struct.pack("<I", len(m)) + m)
out.append(bytes(8))
open(path + ".raw", "wb").write(b"".join(out))
subprocess.run(["zstd", "-q", "-5", "-f", path + ".raw", "-o", path], check=True)
EOF

CMD_PORT=$(free_tcp_port)
mkdir -p "$TMP/agent/conf" "$TMP/agent/run" "$TMP/agent/services" "$TMP/replay/conf"
common="api_key: \"00000000000000000000000000000000\"
hostname: bench
log_level: warn
disable_file_logging: true
cmd_port: $CMD_PORT
auth_token_file_path: $TMP/agent/auth_token
cloud_provider_metadata: []"
cat >"$TMP/agent/conf/kelvane.yaml" <<EOF
$common
run_path: $TMP/agent/run
expvar_port: "$(free_tcp_port)"
use_zepstatsd: false
kel_url: http://127.0.0.1:9
apm_config:
  enabled: false
EOF
cat >"$TMP/replay/conf/kelvane.yaml" <<EOF
$common
zepstatsd_socket: $TMP/null.sock
EOF
env -u NOTIFY_SOCKET -u INVOCATION_ID KELVANE_SERVICE_ROOT="$TMP/agent/services" \
  "$AGENT" run -c "$TMP/agent/conf" >"$TMP/agent.out" 2>&1 &
AGENT_PID=$!
"$NULLRX" --socket "$TMP/null.sock" >"$TMP/null.out" &
NULL_PID=$!
# The API listens once the token and the certificate beside it are written.
for _ in $(seq 1 300); do
  [[ -s $TMP/agent/auth_token && -s $TMP/agent/ipc_cert.pem && -S $TMP/null.sock ]] && break
  sleep 0.1
done
[[ -s $TMP/agent/ipc_cert.pem ]] || { cat "$TMP/agent.out" >&2; exit 1; }

t0=$(date +%s.%N)
out=$(env -u NOTIFY_SOCKET "$AGENT" -c "$TMP/replay/conf" zepstatsd-replay -f "$TMP/capture" 2>&1) || {
  echo "the replay failed: $out" >&2
  exit 1
}
t1=$(date +%s.%N)
grep -q "replay done" <<<"$out" || { echo "no \"replay done\": $out" >&2; exit 1; }
kill -TERM "$NULL_PID"
wait "$NULL_PID" || true
NULL_PID=""
read -r got _ <"$TMP/null.out"
secs=$(awk -v a="$t0" -v b="$t1" 'BEGIN {printf "%.3f", b - a}')
rate=$(awk -v n="$RECORDS" -v s="$secs" 'BEGIN {printf "%.0f", n / s}')
echo "replayed $RECORDS records in ${secs}s: $rate datagrams/s; the null receiver got $got"
if [[ $got != "$RECORDS" ]]; then
  echo "VOID: $((RECORDS - got)) records lost"
  exit 2
fi
if ((rate < 150000)); then
  echo "MISSED: $rate datagrams/s (target >= 150000)"
  exit 1
fi
echo "holds: $rate datagrams/s (target >= 150000)"
