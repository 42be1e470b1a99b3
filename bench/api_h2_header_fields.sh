#!/usr/bin/env bash
# The agent's local API under h2 clients that send header fields and
# nothing more: CONNECTIONS (64) connections of STREAMS (100) streams each,
# HEADERS only (no end) with FIELDS (480) more fields apiece
# (tools/h2_streams.py --header-fields; each stream the server resets is
# opened again), gRPC calls (content type application/grpc, the agent's
# GetHostname, which asks for no token) unless GRPC=0, held for HOLD
# (20) and then killed. Prints the agent's memory before, at the peak and
# after (RSS and Private_Dirty, sampled every quarter second), the streams
# the server reset (BodyResets, RequestTimeouts of its expvar) and whether
# `agent status` still answers. The bound is the connection's four header
# blocks (64 KiB): the peak's growth should stay near CONNECTIONS x 64 KiB
# and what the read time lets through.
#
#   bench/api_h2_header_fields.sh [build-dir]
#   GRPC=0 FIELDS=200 bench/api_h2_header_fields.sh build-oldsrc/build
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-build}
source "$(dirname "${BASH_SOURCE[0]}")/build_info.sh"
print_build_info "$build"
[[ "$build" = /* ]] || build="$root/$build"
agent="$build/bin/agent"
[[ -x "$agent" ]] || { echo "no agent binary at $agent" >&2; exit 1; }
source "$root/bench/peers_lib.sh"
conns=${CONNECTIONS:-64} streams=${STREAMS:-100} fields=${FIELDS:-480} secs=${HOLD:-20}

dir=$(mktemp -d -t kelvane-h2fields.XXXXXX)
pid= flood=
cleanup() {
  [[ -n "$flood" ]] && { kill "$flood" 2>/dev/null || true; wait "$flood" 2>/dev/null || true; }
  [[ -n "$pid" ]] && { kill -INT "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true; }
  rm -rf "$dir"
}
trap cleanup EXIT
cmd_port=$(free_tcp_port) expvar_port=$(free_tcp_port)
cat > "$dir/kelvane.yaml" <<YAML
hostname: bench-host
api_key: 00000000000000000000000000000000
kel_url: http://127.0.0.1:9
log_level: warn
log_file: $dir/agent.log
run_path: $dir
cmd_port: $cmd_port
expvar_port: "$expvar_port"
zepstatsd_port: $(free_udp_port)
cloud_provider_metadata: []
apm_config:
  receiver_port: $(free_tcp_port)
YAML
KELVANE_SERVICE_ROOT="$dir/services" "$agent" run -c "$dir" > "$dir/out.txt" 2>&1 &
pid=$!
alive() { kill -0 "$pid" 2>/dev/null; }
status_ok() { timeout 30 "$agent" status -c "$dir" > /dev/null 2>&1; }
# "rss private_dirty" in KiB.
memory() {
  awk '/^Rss:/ {r = $2} /^Private_Dirty:/ {d = $2} END {print r + 0, d + 0}' "/proc/$pid/smaps_rollup" 2>/dev/null ||
    echo "0 0"
}
api_var() {
  curl -s --noproxy '*' -m 10 "http://127.0.0.1:$expvar_port/debug/vars" |
    /usr/bin/python3 -c "import json,sys; print(json.load(sys.stdin).get('apiServer', {}).get('$1', 0))" 2>/dev/null || echo "?"
}
until status_ok; do
  alive || { echo "the agent ended early:" >&2; cat "$dir/out.txt" >&2; exit 1; }
  sleep 0.2
done
path=/zephrel.api.v1.Agent/GetHostname type=application/grpc
[[ "${GRPC:-1}" == 0 ]] && { path=/agent/version; type=""; }
read -r rss0 dirty0 < <(memory)
/usr/bin/python3 "$root/tools/h2_streams.py" "$cmd_port" --connections "$conns" --streams "$streams" \
  --header-fields "$fields" --path "$path" --content-type "$type" --seconds 600 > /dev/null 2> "$dir/flood.err" &
flood=$!
peak_rss=$rss0 peak_dirty=$dirty0
end=$(($(date +%s) + secs))
while (($(date +%s) < end)); do
  read -r r d < <(memory)
  ((r > peak_rss)) && peak_rss=$r
  ((d > peak_dirty)) && peak_dirty=$d
  sleep 0.25
done
resets=$(api_var BodyResets) timeouts=$(api_var RequestTimeouts)
status_ok && answered=yes || answered=no
kill "$flood" 2>/dev/null || true
wait "$flood" 2>/dev/null || true
flood=
sleep 5  # what the agent lets go once they are gone
read -r rss1 dirty1 < <(memory)
echo "$conns x $streams streams of $fields fields (${type:-no content type}), ${secs} s:"
echo "  RSS: before $((rss0 / 1024)) MB, peak $((peak_rss / 1024)) MB (+$(((peak_rss - rss0) / 1024)) MB), after $((rss1 / 1024)) MB"
echo "  Private_Dirty: before $((dirty0 / 1024)) MB, peak $((peak_dirty / 1024)) MB (+$(((peak_dirty - dirty0) / 1024)) MB), after $((dirty1 / 1024)) MB"
echo "  streams reset for the bound: $resets, for the read time: $timeouts; agent status during the flood answered: $answered"
