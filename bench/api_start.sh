#!/usr/bin/env bash
# The local API's start and answer times: from `agent run` to the first 200
# of GET /agent/version (median of 10 starts; target at most 500 ms), then
# the time of one curl call, TLS handshake and GET together, over 50 calls
# (p50; target at most 5 ms).
#
#   bench/api_start.sh [build-dir]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-build}
source "$(dirname "${BASH_SOURCE[0]}")/build_info.sh"
print_build_info "$build"
[[ "$build" = /* ]] || build="$root/$build"
agent="$build/bin/agent"
[[ -x "$agent" ]] || { echo "no agent binary at $agent" >&2; exit 1; }
command -v curl > /dev/null || { echo "curl is needed" >&2; exit 1; }

dir=$(mktemp -d -t kelvane-api.XXXXXX)
pid=
trap '[[ -n "$pid" ]] && { kill -INT "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true; }; rm -rf "$dir"' EXIT
free_port() { /usr/bin/python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
now_ms() { date +%s%3N; }
port=$(free_port)
cat > "$dir/kelvane.yaml" <<YAML
hostname: bench-host
api_key: 00000000000000000000000000000000
kel_url: http://127.0.0.1:9
log_level: warn
log_file: $dir/agent.log
run_path: $dir
expvar_port: "$(free_port)"
cmd_port: $port
zepstatsd_port: $(free_port)
cloud_provider_metadata: []
YAML
# The token exists before the first start, so the first call can carry it.
token=$(head -c 32 /dev/urandom | od -An -tx1 | tr -d ' \n')
printf '%s' "$token" > "$dir/auth_token"
chmod 600 "$dir/auth_token"
url="https://127.0.0.1:$port/agent/version"

starts=()
for i in $(seq 10); do
  t0=$(now_ms)
  KELVANE_SERVICE_ROOT="$dir/services" "$agent" run -c "$dir" > "$dir/out.txt" 2>&1 &
  pid=$!
  until [[ "$(curl -sk --noproxy '*' -o /dev/null -w '%{http_code}' -H "Authorization: Bearer $token" "$url")" == 200 ]]; do
    kill -0 "$pid" 2>/dev/null || { echo "the agent ended early:" >&2; cat "$dir/out.txt" >&2; exit 1; }
    sleep 0.005
  done
  starts+=($(($(now_ms) - t0)))
  if [[ $i -lt 10 ]]; then
    kill -INT "$pid"
    wait "$pid" || true
    pid=
  fi
done

calls=()
for i in $(seq 50); do
  calls+=($(curl -sk --noproxy '*' -o /dev/null -w '%{time_total}' -H "Authorization: Bearer $token" "$url"))
done

median() { printf '%s\n' "$@" | sort -g | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'; }
echo "agent run to first 200 of /agent/version: median $(median "${starts[@]}") ms over 10 starts (target: at most 500 ms)"
awk -v s="$(median "${calls[@]}")" 'BEGIN { printf "curl handshake + GET: p50 %.2f ms over 50 calls (target: at most 5 ms)\n", s * 1000 }'
