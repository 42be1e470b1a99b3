#!/usr/bin/env bash
# What a running statsd traffic capture costs the agent: `agent run` with
# zepstatsd_socket takes a paced Unix-socket load (kelvane-statsd-load
# --socket, RATE datagrams/s of 1 metric each, RUN_SECONDS) three times, each
# in a fresh agent: with no capture, with a zstd capture and with a plain
# one (`agent zepstatsd-capture`, into a folder of the run). Its CPU is the
# utime+stime delta of the whole process over the load.
#
#   bench/statsd_capture.sh [build-dir]        (default: build)
#
# Target: CPU-seconds per metric with a compressed capture at most 1.3
# times those without one, and no metric lost (the agent's MetricPackets
# grow by what was sent; a Unix-socket send waits rather than drops). The
# plain capture's ratio is reported. Exit status 1 when the target is
# missed, 2 ("VOID") when metrics were lost or the capture did not run.
#
# Environment: RUN_SECONDS (30), RATE (20000), WARMUP_SECONDS (3),
# CAPTURE_DEPTH (zepstatsd_capture_depth, 0), MODES ("none zstd plain").
set -euo pipefail

BUILD=${1:-build}
source "$(dirname "${BASH_SOURCE[0]}")/build_info.sh"
print_build_info "$BUILD"
ROOT=$(cd "$(dirname "$0")/.." && pwd)
AGENT=$BUILD/bin/agent
LOAD=$BUILD/bin/kelvane-statsd-load
source "$ROOT/bench/peers_lib.sh"
for b in "$AGENT" "$LOAD"; do
  [[ -x $b ]] || { echo "missing $b: ninja -C $BUILD agent kelvane-statsd-load" >&2; exit 1; }
done
RUN_SECONDS=${RUN_SECONDS:-30}
RATE=${RATE:-20000}
WARMUP_SECONDS=${WARMUP_SECONDS:-3}

TMP=$(mktemp -d /tmp/kelcapXXXX)
PEER_PID=""
RX_PID=""
cleanup() {
  stop_pid "$PEER_PID"
  stop_pid "$RX_PID"
  rm -rf "$TMP"
}
trap cleanup EXIT
trap 'exit 130' INT TERM HUP PIPE

start_test_receiver "$TMP"
echo "$(load_line)"

agent_packets() {
  curl -s --max-time 5 "http://127.0.0.1:$EXPVAR_PORT/debug/vars" |
    python3 -c 'import json, sys
print(json.load(sys.stdin).get("zepstatsd", {}).get("MetricPackets", 0))' 2>/dev/null || echo 0
}

# The agent's MetricPackets once they stand still (what is queued is read
# within a moment).
settled_packets() {
  local last=-1 now
  for _ in $(seq 1 50); do
    now=$(agent_packets)
    [[ $now == "$last" ]] && break
    last=$now
    sleep 0.2
  done
  echo "$now"
}

# run <mode>: none, zstd or plain; prints "cpu_seconds sent lost file_bytes".
run() {
  local mode=$1 dir=$TMP/$1
  mkdir -p "$dir/caps"
  chmod 1777 "$dir/caps"
  SOCK=$dir/s.sock
  write_agent_config "$dir" <<EOF
zepstatsd_port: 0
zepstatsd_socket: $SOCK
zepstatsd_capture_depth: ${CAPTURE_DEPTH:-0}
EOF
  start_agent_in "$dir" "$dir/agent.out"
  for _ in $(seq 1 300); do [[ -S $SOCK ]] && break; sleep 0.1; done
  [[ -S $SOCK ]] || { cat "$dir/agent.out" >&2; exit 1; }
  "$LOAD" --socket "$SOCK" --rate "$RATE" --per 1 --seconds "$WARMUP_SECONDS" --names 1000 --tags 0 >/dev/null
  local file=""
  if [[ $mode != none ]]; then
    local z=true
    [[ $mode == plain ]] && z=false
    local out
    out=$(env -u NOTIFY_SOCKET "$AGENT" -c "$dir/conf" zepstatsd-capture -d "$((RUN_SECONDS + 30))s" -p "$dir/caps" \
      --compressed="$z" 2>&1) || { echo "VOID: the capture did not start: $out" >&2; exit 2; }
    file=${out##*being written to: }
  fi
  local before c0 c1 after sent
  before=$(settled_packets)
  c0=$(cpu_ticks "$PEER_PID")
  read -r sent _ _ < <("$LOAD" --socket "$SOCK" --rate "$RATE" --per 1 --seconds "$RUN_SECONDS" --names 1000 --tags 0)
  after=$(settled_packets)
  c1=$(cpu_ticks "$PEER_PID")
  local bytes=0
  if [[ -n $file ]]; then
    kill -TERM "$PEER_PID"
    wait "$PEER_PID" || true
    PEER_PID=""
    bytes=$(stat -c %s "$file")
  else
    kill -TERM "$PEER_PID"
    wait "$PEER_PID" || true
    PEER_PID=""
  fi
  echo "$(ticks_to_seconds $((c1 - c0))) $sent $((before + sent - after)) $bytes"
}

declare -A CPU SENT LOST BYTES
MODES=${MODES:-none zstd plain}
for mode in $MODES; do
  read -r CPU[$mode] SENT[$mode] LOST[$mode] BYTES[$mode] < <(run "$mode")
  printf '%-6s cpu %6ss  sent %8s  lost %6s  file %10s bytes  cpu/metric %s us\n' "$mode" "${CPU[$mode]}" \
    "${SENT[$mode]}" "${LOST[$mode]}" "${BYTES[$mode]}" \
    "$(awk -v c="${CPU[$mode]}" -v s="${SENT[$mode]}" 'BEGIN {printf "%.3f", c / s * 1e6}')"
done

status=0
for mode in $MODES; do
  if [[ ${LOST[$mode]} != 0 ]]; then echo "VOID: $mode lost ${LOST[$mode]} metrics" >&2; status=2; fi
done
ratio() { awk -v a="${CPU[$1]}" -v sa="${SENT[$1]}" -v b="${CPU[none]}" -v sb="${SENT[none]}" \
  'BEGIN {printf "%.2f", (a / sa) / (b / sb)}'; }
zr=$(ratio zstd)
echo "CPU per metric, zstd capture / none: ${zr}x (target <= 1.3x)"
if [[ " $MODES " == *" plain "* ]]; then echo "CPU per metric, plain capture / none: $(ratio plain)x (reported)"; fi
if [[ $status == 0 ]] && awk -v r="$zr" 'BEGIN {exit !(r > 1.3)}'; then
  echo "MISSED: zstd capture ${zr}x"
  status=1
elif [[ $status == 0 ]]; then
  echo "holds: zstd capture ${zr}x"
fi
exit $status
