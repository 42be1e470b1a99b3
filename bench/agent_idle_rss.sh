#!/usr/bin/env bash
# Resident memory and threads of an idle `agent run` (no checks): starts the
# agent with a configuration of its own (sending to a closed loopback port),
# waits past the first flushes (60 s by default), reads VmRSS and VmHWM from
# /proc, counts the threads and prints them by name
# (/proc/<pid>/task/*/comm), stops it with SIGINT.
#
#   bench/agent_idle_rss.sh [build-dir] [seconds]      # target: at most 20 MB, 25 threads
#   AGENT_CPUS=0,1 bench/agent_idle_rss.sh             # the agent on 2 processors (taskset -c 0,1)
#   AGENT_EXTRA_CONFIG=$'enable_metadata_collection: true\nenable_vitalis: true' bench/agent_idle_rss.sh
#                                                      # target: at most 1 MB above the run without
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-build}
[[ "$build" = /* ]] || build="$root/$build"
wait_s=${2:-60}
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
cloud_provider_metadata: []
YAML
[[ -z "${AGENT_EXTRA_CONFIG:-}" ]] || printf '%s\n' "$AGENT_EXTRA_CONFIG" >> "$dir/kelvane.yaml"

pin=()
[[ -z "${AGENT_CPUS:-}" ]] || pin=(taskset -c "$AGENT_CPUS")
KELVANE_SERVICE_ROOT="$dir/services" "${pin[@]}" "$agent" run -c "$dir" > "$dir/out.txt" 2>&1 &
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
anon_kb=$(awk '/^RssAnon:/ {print $2}' "/proc/$pid/status")
file_kb=$(awk '/^RssFile:/ {print $2}' "/proc/$pid/status")
awk -v w="$wait_s" -v r="$rss_kb" -v h="$hwm_kb" -v t="$threads" -v a="$anon_kb" -v f="$file_kb" 'BEGIN {
  printf "agent idle after %ss: VmRSS %.1f MB (anonymous %.1f, file-backed %.1f), VmHWM %.1f MB, %s threads (target: at most 20 MB and 25 threads)\n", w, r / 1024, a / 1024, f / 1024, h / 1024, t
}'
echo "threads by name:"
for t in /proc/"$pid"/task/*/comm; do cat "$t" 2>/dev/null || true; done | sort | uniq -c | sort -k1,1nr -k2
