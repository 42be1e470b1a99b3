#!/usr/bin/env bash
# The built-in host checks side by side with collectd: the agent's six
# system checks (cpu, memory, io, file_handle, uptime, winproc) and
# collectd's cpu, memory, swap, disk, uptime and processes plugins, each at
# a 1 s interval for DURATION seconds.
#
# For each peer it reports the CPU-seconds per 1,000 rounds above its idle
# baseline (the same program with nothing to collect, over the same time),
# then the agent's resident memory with all seven checks (the NTP check
# asking the loopback responder of test/sntp_responder.py).
#
#   bench/hostchecks_peers.sh [build-dir]        (default: build)
#
# Environment: DURATION (60) seconds per run, INTERVAL_MS (1000), RUNNER
# (the runner binary; unset: <build-dir>/bin/kelvane-hostchecks-runner),
# AGENT_ONLY=1 (the agent's figure alone: no collectd, no memory run).
set -euo pipefail

ROOT=$(cd "$(dirname "$0")/.." && pwd)
BUILD=${1:-build}
source "$(dirname "${BASH_SOURCE[0]}")/build_info.sh"
print_build_info "$BUILD"
RUNNER=${RUNNER:-$BUILD/bin/kelvane-hostchecks-runner}
[[ -x $RUNNER ]] || { echo "missing $RUNNER: cmake --build $BUILD --target kelvane-hostchecks-runner" >&2; exit 1; }
COLLECTD=${COLLECTD:-/usr/sbin/collectd}
[[ ${AGENT_ONLY:-0} == 1 || -x $COLLECTD ]] || { echo "missing $COLLECTD (Debian collectd-core)" >&2; exit 1; }
DURATION=${DURATION:-60}
INTERVAL_MS=${INTERVAL_MS:-1000}
HZ=$(getconf CLK_TCK)

TMP=$(mktemp -d)
PIDS=()
cleanup() {
  for p in "${PIDS[@]}"; do kill "$p" 2>/dev/null || true; wait "$p" 2>/dev/null || true; done
  rm -rf "$TMP"
}
trap cleanup EXIT

cpu_ticks() { awk '{print $14 + $15}' "/proc/$1/stat"; }
rss_kb() { awk '/^VmRSS:/ {print $2}' "/proc/$1/status"; }

# CPU ticks a process spends over DURATION seconds, after a 2 s settling.
measure() {
  local pid=$1 before after
  sleep 2
  before=$(cpu_ticks "$pid")
  sleep "$DURATION"
  after=$(cpu_ticks "$pid")
  echo $((after - before))
}

run_agent() {  # checks -> ticks
  "$RUNNER" --interval-ms "$INTERVAL_MS" --checks "$1" >"$TMP/runner.out" 2>&1 &
  local pid=$!
  PIDS+=("$pid")
  for _ in $(seq 100); do grep -q ready "$TMP/runner.out" 2>/dev/null && break; sleep 0.1; done
  measure "$pid"
  kill "$pid"; wait "$pid" 2>/dev/null || true
}

run_collectd() {  # plugins... -> ticks
  local conf=$TMP/collectd.conf
  {
    echo "Interval $((INTERVAL_MS / 1000))"
    echo 'Hostname "bench"'
    echo "FQDNLookup false"
    echo "BaseDir \"$TMP\""
    echo "PIDFile \"$TMP/collectd.pid\""
    for p in "$@"; do echo "LoadPlugin $p"; done
  } >"$conf"
  "$COLLECTD" -f -C "$conf" >"$TMP/collectd.out" 2>&1 &
  local pid=$!
  PIDS+=("$pid")
  measure "$pid"
  kill "$pid"; wait "$pid" 2>/dev/null || true
}

rounds=$((DURATION * 1000 / INTERVAL_MS))
per_k() { awk -v t="$1" -v i="$2" -v hz="$HZ" -v r="$rounds" 'BEGIN {printf "%.4f", (t - i) / hz / r * 1000}'; }

echo "host checks at ${INTERVAL_MS} ms for ${DURATION} s per run (${rounds} rounds)"
agent_idle=$(run_agent "")
agent_busy=$(run_agent "cpu,memory,io,file_handle,uptime,winproc")
agent_k=$(per_k "$agent_busy" "$agent_idle")
if [[ ${AGENT_ONLY:-0} == 1 ]]; then
  echo "agent:    ${agent_k} CPU-s per 1000 rounds above idle (ticks ${agent_busy} - ${agent_idle})"
  exit 0
fi
collectd_idle=$(run_collectd)
collectd_busy=$(run_collectd cpu memory swap disk uptime processes)
collectd_k=$(per_k "$collectd_busy" "$collectd_idle")
echo "agent:    ${agent_k} CPU-s per 1000 rounds above idle (ticks ${agent_busy} - ${agent_idle})"
echo "collectd: ${collectd_k} CPU-s per 1000 rounds above idle (ticks ${collectd_busy} - ${collectd_idle})"
awk -v a="$agent_k" -v c="$collectd_k" 'BEGIN {
  if (c > 0) printf "agent / collectd: %.2f\n", a / c; else print "agent / collectd: n/a (collectd used no CPU above idle)"
  if (a <= c) print "agent <= collectd: yes"; else print "agent <= collectd: NO"
}'

# Resident memory with all seven checks.
python3 "$ROOT/test/sntp_responder.py" --mode normal --port-file "$TMP/ntp.port" &
PIDS+=("$!")
for _ in $(seq 100); do [[ -s $TMP/ntp.port ]] && break; sleep 0.1; done
"$RUNNER" --interval-ms "$INTERVAL_MS" --checks "cpu,memory,io,file_handle,uptime,winproc,ntp" \
  --ntp-port "$(cat "$TMP/ntp.port")" >"$TMP/runner7.out" 2>&1 &
pid=$!
PIDS+=("$pid")
sleep $((DURATION < 10 ? DURATION : 10))
rss=$(rss_kb "$pid")
echo "RSS with all seven checks: $((rss / 1024)) MiB (${rss} kB; goal <= 25 MiB)"
