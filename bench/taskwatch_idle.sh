#!/usr/bin/env bash
# An idle `taskwatch` with its defaults against the local test receiver:
# the CPU-seconds it takes over DURATION_SECONDS, its peak resident memory,
# and its threads after the first minute and at the end.
#
#   bench/taskwatch_idle.sh [build-dir]
#
# Environment: DURATION_SECONDS (300).
# Target: at most 3 CPU-seconds, peak RSS at most 40 MB, no more threads at
# the end than after minute 1.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-build}
source "$(dirname "${BASH_SOURCE[0]}")/build_info.sh"
print_build_info "$build"
[[ "$build" = /* ]] || build="$root/$build"
tw=$build/bin/taskwatch
[[ -x $tw ]] || { echo "missing $tw: ninja -C $build taskwatch" >&2; exit 1; }
duration=${DURATION_SECONDS:-300}
source "$root/bench/peers_lib.sh"

dir=$(mktemp -d)
pid=""
RX_PID=""
cleanup() {
  if [[ -n $pid ]]; then kill "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true; fi
  if [[ -n $RX_PID ]]; then kill "$RX_PID" 2>/dev/null || true; wait "$RX_PID" 2>/dev/null || true; fi
  rm -rf "$dir"
}
trap cleanup EXIT
trap 'exit 130' INT TERM HUP PIPE

start_test_receiver "$dir"
cat >"$dir/kelvane.yaml" <<EOF
hostname: bench
kel_url: http://127.0.0.1:$RX_PORT
api_key: "00000000000000000000000000000000"
cloud_provider_metadata: []
process_config:
  enabled: "true"
  log_file: $dir/taskwatch.log
EOF
env -u NOTIFY_SOCKET -u INVOCATION_ID "$tw" -config "$dir/kelvane.yaml" -kelconfig "$dir/none.conf" \
  >"$dir/taskwatch.out" 2>&1 &
pid=$!
sleep 0.5
start=$(cpu_ticks "$pid")
first=$((duration < 60 ? duration : 60))
sleep "$first"
kill -0 "$pid" 2>/dev/null || { echo "taskwatch ended early:" >&2; cat "$dir/taskwatch.out" >&2; exit 1; }
threads_1=$(ls "/proc/$pid/task" | wc -l)
sleep $((duration - first))
threads_end=$(ls "/proc/$pid/task" | wc -l)
ticks=$(($(cpu_ticks "$pid") - start))
hwm=$(awk '/^VmHWM:/ {print $2}' "/proc/$pid/status")
echo "$(load_line)"
echo "taskwatch idle for ${duration}s: cpu $(ticks_to_seconds "$ticks") s, peak rss $((hwm / 1024)) MiB, threads after ${first}s $threads_1, at the end $threads_end"
