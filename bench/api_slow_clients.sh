#!/usr/bin/env bash
# The agent's local servers under hostile slow clients
# (tools/slow_clients.py: each sends one byte of a request head per second
# and reconnects when closed):
#   1. 200 TLS slow clients on `cmd_port` for SECONDS (60): the success rate
#      of `agent status` (target 100%) and its median time against the idle
#      one (target at most 2x), the agent alive afterwards, its RSS growth;
#   2. the same with 200 plain slow clients on `expvar_port` and curl of
#      "/debug/vars".
#
#   bench/api_slow_clients.sh [build-dir] [seconds] [both|cmd|expvar]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-build}
source "$(dirname "${BASH_SOURCE[0]}")/build_info.sh"
print_build_info "$build"
seconds=${2:-60}
which=${3:-both}
[[ "$build" = /* ]] || build="$root/$build"
agent="$build/bin/agent"
[[ -x "$agent" ]] || { echo "no agent binary at $agent" >&2; exit 1; }
command -v curl > /dev/null || { echo "curl is needed" >&2; exit 1; }
source "$root/bench/peers_lib.sh"

dir=$(mktemp -d -t kelvane-slow.XXXXXX)
pid=
slow=
cleanup() {
  [[ -n "$slow" ]] && { kill "$slow" 2>/dev/null || true; wait "$slow" 2>/dev/null || true; }
  [[ -n "$pid" ]] && { kill -INT "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true; }
  rm -rf "$dir"
}
trap cleanup EXIT
cmd_port=$(free_tcp_port)
expvar_port=$(free_tcp_port)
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
  enabled: false
YAML
KELVANE_SERVICE_ROOT="$dir/services" "$agent" run -c "$dir" > "$dir/out.txt" 2>&1 &
pid=$!

now_ms() { date +%s%3N; }
median() { printf '%s\n' "$@" | sort -g | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'; }
alive() { kill -0 "$pid" 2>/dev/null; }

# One `agent status` call: prints its time in ms, fails when it fails.
status_call() {
  local t0 rc
  t0=$(now_ms)
  rc=0
  timeout 30 "$agent" status -c "$dir" > /dev/null 2>&1 || rc=$?
  echo $(($(now_ms) - t0))
  return $rc
}
# One curl of the expvar page: prints its time in ms, fails unless 200.
vars_call() {
  local out
  out=$(curl -s --noproxy '*' -m 30 -o /dev/null -w '%{http_code} %{time_total}' "http://127.0.0.1:$expvar_port/debug/vars" || true)
  awk -v t="${out#* }" 'BEGIN {printf "%.2f\n", t * 1000}'
  [[ "${out%% *}" == 200 ]]
}

until status_call > /dev/null; do
  alive || { echo "the agent ended early:" >&2; cat "$dir/out.txt" >&2; exit 1; }
  sleep 0.2
done

# phase <name> <call> <slow-clients args...>: idle figures, then the calls
# for $seconds while the slow clients run.
phase() {
  local name=$1 call=$2
  shift 2
  local idle=() busy=() ok=0 fail=0 t rss0 rss1 rsspeak end
  for i in $(seq 20); do t=$($call) && idle+=("$t"); done
  rss0=$(rss_kib "$pid")
  rsspeak=$rss0
  /usr/bin/python3 "$root/tools/slow_clients.py" --count 200 --seconds "$seconds" "$@" > "$dir/slow.json" 2>&1 &
  slow=$!
  sleep 2  # the clients connect before the first call is measured
  end=$((SECONDS + seconds - 3))
  while [[ $SECONDS -lt $end ]] && alive; do
    if t=$($call); then ok=$((ok + 1)); busy+=("$t"); else fail=$((fail + 1)); fi
    r=$(rss_kib "$pid")
    [[ $r -gt $rsspeak ]] && rsspeak=$r
    sleep 0.2
  done
  wait "$slow" || true
  slow=
  rss1=$(rss_kib "$pid")
  local im bm
  im=$(median "${idle[@]}")
  bm=$( [[ ${#busy[@]} -gt 0 ]] && median "${busy[@]}" || echo 0)
  echo "$name: $ok of $((ok + fail)) answered ($(awk -v o=$ok -v n=$((ok + fail)) 'BEGIN {printf "%.1f", n ? 100 * o / n : 0}')%, target 100%)"
  echo "  median $bm ms under the slow clients, $im ms idle ($(awk -v b="$bm" -v i="$im" 'BEGIN {printf "%.2f", i ? b / i : 0}')x, target at most 2x)"
  echo "  RSS $((rss0 / 1024)) MB before, peak $((rsspeak / 1024)) MB, $((rss1 / 1024)) MB after ($(((rss1 - rss0) / 1024)) MB growth)"
  echo "  slow clients: $(cat "$dir/slow.json")"
  if alive; then echo "  agent alive, $(ls "/proc/$pid/task" | wc -l) threads"; else echo "  the agent DIED"; fi
}

if [[ "$which" != expvar ]]; then
  phase "agent status, 200 slow TLS clients on cmd_port for ${seconds}s" status_call "$cmd_port" --tls
  alive || exit 1
fi
if [[ "$which" != cmd ]]; then
  phase "curl /debug/vars, 200 slow clients on expvar_port for ${seconds}s" vars_call "$expvar_port"
  alive || exit 1
fi
