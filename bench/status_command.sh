#!/usr/bin/env bash
# `agent status` against a running agent whose trace port is closed: wall
# time of the whole command (median of 10 runs; target at most 300 ms).
#
#   bench/status_command.sh [build-dir]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-build}
source "$(dirname "${BASH_SOURCE[0]}")/build_info.sh"
print_build_info "$build"
[[ "$build" = /* ]] || build="$root/$build"
agent="$build/bin/agent"
[[ -x "$agent" ]] || { echo "no agent binary at $agent" >&2; exit 1; }

dir=$(mktemp -d -t kelvane-status.XXXXXX)
pid=
trap '[[ -n "$pid" ]] && { kill -INT "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true; }; rm -rf "$dir"' EXIT
free_port() { /usr/bin/python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
now_ms() { date +%s%3N; }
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
apm_config:
  receiver_port: $(free_port)
cloud_provider_metadata: []
YAML
"$agent" -c "$dir" run > "$dir/run.out" 2>&1 &
pid=$!
deadline=$(( $(now_ms) + 30000 ))
until "$agent" -c "$dir" status --json > /dev/null 2>&1; do
  (( $(now_ms) < deadline )) || { echo "the agent did not answer" >&2; cat "$dir/run.out" >&2; exit 1; }
  sleep 0.2
done
times=()
for i in $(seq 10); do
  t0=$(now_ms)
  "$agent" -c "$dir" status > /dev/null
  times+=( $(( $(now_ms) - t0 )) )
done
median=$(printf '%s\n' "${times[@]}" | sort -n | sed -n 5p)
echo "agent status: median ${median} ms over 10 runs (target <= 300 ms)"
