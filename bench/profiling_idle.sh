#!/usr/bin/env bash
# What continuous self-profiling costs an idle `agent run`: two agents side
# by side on the same machine, one with internal_profiling.enabled (its
# intake the local test receiver), one without, and each one's utime+stime
# ticks over one upload period (WINDOW_SECONDS, 300: the profiler's 5
# minutes, so one CPU profile, heap page and upload are in it).
#
#   bench/profiling_idle.sh [build-dir]        (default: build)
#
# Target: the profiled agent takes at most 1.1 times the CPU of the other
# (a floor of 3 ticks is granted to the unprofiled one: an idle agent's
# handful of ticks would otherwise make one tick a 30% swing). Exit
# status 1 when missed, 2 ("VOID") when the profiled agent uploaded nothing.
#
# Environment: WINDOW_SECONDS (300), SETTLE_SECONDS (5).
set -euo pipefail

BUILD=${1:-build}
source "$(dirname "${BASH_SOURCE[0]}")/build_info.sh"
print_build_info "$BUILD"
ROOT=$(cd "$(dirname "$0")/.." && pwd)
AGENT=$BUILD/bin/agent
source "$ROOT/bench/peers_lib.sh"
[[ -x $AGENT ]] || { echo "missing $AGENT: ninja -C $BUILD agent" >&2; exit 1; }
WINDOW_SECONDS=${WINDOW_SECONDS:-300}
SETTLE_SECONDS=${SETTLE_SECONDS:-5}

TMP=$(mktemp -d /tmp/kelprfXXXX)
PIDS=()
RX_PID=""
cleanup() {
  for p in "${PIDS[@]}"; do kill "$p" 2>/dev/null || true; wait "$p" 2>/dev/null || true; done
  if [[ -n $RX_PID ]]; then kill "$RX_PID" 2>/dev/null || true; wait "$RX_PID" 2>/dev/null || true; fi
  rm -rf "$TMP"
}
trap cleanup EXIT
trap 'exit 130' INT TERM HUP PIPE
start_test_receiver "$TMP"
echo "$(load_line)"

start() {
  local name=$1 profiling=$2 dir=$TMP/$1
  mkdir -p "$dir/conf" "$dir/run" "$dir/services"
  cat >"$dir/conf/kelvane.yaml" <<EOF
hostname: bench
kel_url: http://127.0.0.1:$RX_PORT
api_key: "00000000000000000000000000000000"
log_level: warn
disable_file_logging: true
run_path: $dir/run
expvar_port: "$(free_tcp_port)"
cmd_port: $(free_tcp_port)
zepstatsd_port: $(free_udp_port)
cloud_provider_metadata: []
internal_profiling:
  enabled: $profiling
  profile_zr_url: http://127.0.0.1:$RX_PORT/profiling/v1/input
apm_config:
  enabled: false
EOF
  env -u NOTIFY_SOCKET -u INVOCATION_ID KELVANE_SERVICE_ROOT="$dir/services" \
    "$AGENT" run -c "$dir/conf" >"$dir/agent.out" 2>&1 &
  PIDS+=($!)
}
start off false
start on true
sleep "$SETTLE_SECONDS"  # the start's own work is not idle work
off0=$(cpu_ticks "${PIDS[0]}")
on0=$(cpu_ticks "${PIDS[1]}")
sleep "$WINDOW_SECONDS"
off1=$(cpu_ticks "${PIDS[0]}")
on1=$(cpu_ticks "${PIDS[1]}")
off=$((off1 - off0))
on=$((on1 - on0))
uploads=$(curl -s "http://127.0.0.1:$RX_PORT/_receiver/requests?path=/profiling/v1/input" 2>/dev/null | grep -o '"path": *"/profiling/v1/input"' | wc -l || true)
echo "idle CPU over ${WINDOW_SECONDS}s: profiling off $(ticks_to_seconds "$off")s, on $(ticks_to_seconds "$on")s; uploads seen: $uploads"
base=$((off < 3 ? 3 : off))
ratio=$(awk -v a="$on" -v b="$base" 'BEGIN {printf "%.2f", a / b}')
echo "on / off: ${ratio}x (target <= 1.1x)"
if ((uploads == 0)); then
  echo "VOID: no profile reached the intake"
  exit 2
fi
if awk -v r="$ratio" 'BEGIN {exit !(r > 1.1)}'; then
  echo "MISSED: ${ratio}x"
  exit 1
fi
echo "holds: ${ratio}x"
