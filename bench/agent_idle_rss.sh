#!/usr/bin/env bash
# Resident memory of an idle `agent run` (no checks): starts the agent with a
# configuration of its own (sending to a closed loopback port), waits past
# the first flush, reads VmRSS and VmHWM from /proc, stops it with SIGINT.
#
#   bench/agent_idle_rss.sh [build-dir] [seconds]      # target: at most 25 MB
#   AGENT_EXTRA_CONFIG=$'enable_metadata_collection: true\nenable_vitalis: true' bench/agent_idle_rss.sh
#                                                      # target: at most 1 MB above the run without
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-build}
[[ "$build" = /* ]] || build="$root/$build"
wait_s=${2:-20}
agent="$build/bin/agent"
[[ -x "$agent" ]] || { echo "no agent binary at $agent" >&2; exit 1; }

dir=$(mktemp -d -t kelvane-rss.XXXXXX)
trap 'kill -INT "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true; rm -rf "$dir"' EXIT
free_port() { /usr/bin/python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
cat > "$dir/kelvane.yaml" <<YAML
hostname: bench-host
api_key: 00000000000000000000000000000000
kel_url: http://127.0.0.1:9
log_level: warn
log_file: $dir/agent.log
run_path: $dir
expvar_port: "$(free_port)"
cmd_port: $(free_port)
zepstatsd_port: $(free_port)
YAML
[[ -z "${AGENT_EXTRA_CONFIG:-}" ]] || printf '%s\n' "$AGENT_EXTRA_CONFIG" >> "$dir/kelvane.yaml"

KELVANE_SERVICE_ROOT="$dir/services" "$agent" run -c "$dir" > "$dir/out.txt" 2>&1 &
pid=$!
sleep "$wait_s"
if ! kill -0 "$pid" 2>/dev/null; then
  echo "the agent ended early:" >&2
  cat "$dir/out.txt" >&2
  exit 1
fi
rss_kb=$(awk '/^VmRSS:/ {print $2}' "/proc/$pid/status")
hwm_kb=$(awk '/^VmHWM:/ {print $2}' "/proc/$pid/status")
threads=$(awk '/^Threads:/ {print $2}' "/proc/$pid/status")
awk -v w="$wait_s" -v r="$rss_kb" -v h="$hwm_kb" -v t="$threads" 'BEGIN {
  printf "agent idle after %ss: VmRSS %.1f MB, VmHWM %.1f MB, %s threads (target: at most 25 MB)\n", w, r / 1024, h / 1024, t
}'
