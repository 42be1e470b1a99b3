#!/usr/bin/env bash
# The agent's local API under clients of a slow route: the agent's trace
# receiver port is held by a listener that takes connections and never
# answers, so each formatted status waits 2 s on it.
#   1. COUNT (64, then 200) token holders asking "/agent/status/formatted"
#      again and again (tools/slow_clients.py --mode busy): of 10 curl calls
#      of "/agent/version" and 10 `agent status` calls, how many answer, how
#      many within 2 s (target 10 of 10), and their median and slowest time;
#   2. 50 h2 connections of 100 formatted-status streams each
#      (tools/h2_streams.py) held for HOLD seconds (20), then killed: how
#      long until `agent status` answers (target within 2 s), and the
#      agent's memory before, at the peak and after, sampled every quarter
#      second (RSS, PSS and Private_Dirty; target: back within 10 MB).
#
#   bench/api_busy_clients.sh [build-dir] [hold-seconds]
#   TOKENLESS=1 COUNTS=200 H2=0 bench/api_busy_clients.sh build-pair/c90aed826a7a/build
#
# Environment: COUNTS (the busy clients' counts, "64 200"), TOKENLESS (set:
# the busy clients send no token, each answered 401 and reconnecting: the
# token holder's calls are the only ones with it), MODE (tools/slow_clients.py's
# --mode for the busy clients: busy, the default, or loop), H2 (0: no h2 part).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-build}
source "$(dirname "${BASH_SOURCE[0]}")/build_info.sh"
print_build_info "$build"
hold=${2:-20}
[[ "$build" = /* ]] || build="$root/$build"
agent="$build/bin/agent"
[[ -x "$agent" ]] || { echo "no agent binary at $agent" >&2; exit 1; }
command -v curl > /dev/null || { echo "curl is needed" >&2; exit 1; }
source "$root/bench/peers_lib.sh"

dir=$(mktemp -d -t kelvane-busy.XXXXXX)
pid=
peers=()
cleanup() {
  for p in "${peers[@]}"; do kill "$p" 2>/dev/null || true; wait "$p" 2>/dev/null || true; done
  [[ -n "$pid" ]] && { kill -INT "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true; }
  rm -rf "$dir"
}
trap cleanup EXIT

# The silent receiver: takes connections, never answers.
silent_port=$(free_tcp_port)
/usr/bin/python3 -c '
import socket, sys
s = socket.socket(); s.bind(("127.0.0.1", int(sys.argv[1]))); s.listen(1024)
held = []
while True:
    held.append(s.accept()[0])
    if len(held) > 512: [c.close() for c in held[:256]]; del held[:256]
' "$silent_port" &
peers+=($!)

cmd_port=$(free_tcp_port)
cat > "$dir/kelvane.yaml" <<YAML
hostname: bench-host
api_key: 00000000000000000000000000000000
kel_url: http://127.0.0.1:9
log_level: warn
log_file: $dir/agent.log
run_path: $dir
cmd_port: $cmd_port
expvar_port: "$(free_tcp_port)"
zepstatsd_port: $(free_udp_port)
cloud_provider_metadata: []
apm_config:
  receiver_port: $(free_tcp_port)
YAML
# The agent's own trace-receiver figures from the silent port; the
# command's from a closed one (the configuration's).
ZR_RECEIVER_PORT=$silent_port KELVANE_SERVICE_ROOT="$dir/services" "$agent" run -c "$dir" > "$dir/out.txt" 2>&1 &
pid=$!

now_ms() { date +%s%3N; }
median() { printf '%s\n' "$@" | sort -g | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'; }
slowest() { printf '%s\n' "$@" | sort -g | tail -1; }
alive() { kill -0 "$pid" 2>/dev/null; }
status_call() {
  local t0 rc=0
  t0=$(now_ms)
  timeout 30 "$agent" status -c "$dir" > /dev/null 2>&1 || rc=$?
  echo $(($(now_ms) - t0))
  return $rc
}
version_call() {
  local out
  out=$(curl -s -k --http1.1 --noproxy '*' -m 30 -o /dev/null -w '%{http_code} %{time_total}' \
    -H "Authorization: Bearer $(cat "$dir/auth_token")" "https://127.0.0.1:$cmd_port/agent/version" || true)
  awk -v t="${out#* }" 'BEGIN {printf "%d\n", t * 1000}'
  [[ "${out%% *}" == 200 ]]
}
# Memory of the agent now: "rss pss private_dirty" in KiB.
memory() {
  awk '/^Rss:/ {r = $2} /^Pss:/ {p = $2} /^Private_Dirty:/ {d = $2} END {print r + 0, p + 0, d + 0}' \
    "/proc/$pid/smaps_rollup" 2>/dev/null || echo "0 0 0"
}

until status_call > /dev/null; do
  alive || { echo "the agent ended early:" >&2; cat "$dir/out.txt" >&2; exit 1; }
  sleep 0.2
done
echo "$(load_line)"

# calls <name> <call>: 10 calls, how many answered, how many within 2 s.
calls() {
  local name=$1 call=$2 ok=0 fast=0 times=() t
  for i in $(seq 10); do
    if t=$($call); then
      ok=$((ok + 1))
      [[ $t -le 2000 ]] && fast=$((fast + 1))
    fi
    times+=("$t")
  done
  echo "  $name: $ok of 10 answered, $fast of 10 within 2 s (target 10), median $(median "${times[@]}") ms, slowest $(slowest "${times[@]}") ms"
}

busy_token=$(cat "$dir/auth_token")
[[ -n "${TOKENLESS:-}" ]] && busy_token=""
for count in ${COUNTS:-64 200}; do
  /usr/bin/python3 "$root/tools/slow_clients.py" "$cmd_port" --tls --mode "${MODE:-busy}" --count "$count" --seconds 600 \
    --path /agent/status/formatted --token "$busy_token" > "$dir/busy.json" 2>&1 &
  busy=$!
  peers+=($busy)
  sleep 3  # the clients connect and fill the server before the first call is measured
  echo "$count busy formatted-status clients${TOKENLESS:+ without the token}:"
  calls "curl /agent/version" version_call
  calls "agent status" status_call
  kill "$busy" 2>/dev/null || true
  wait "$busy" 2>/dev/null || true
  alive || { echo "  the agent DIED"; exit 1; }
done

[[ "${H2:-1}" == 0 ]] && exit 0

# The h2 flood, held, then killed.
sleep 3  # the busy clients' last requests end (2 s each)
read -r rss0 pss0 dirty0 < <(memory)
/usr/bin/python3 "$root/tools/h2_streams.py" "$cmd_port" --connections 50 --streams 100 --seconds 600 \
  --path /agent/status/formatted --token "$(cat "$dir/auth_token")" > /dev/null 2>&1 &
flood=$!
peers+=($flood)
samples=()
end=$((SECONDS + hold))
while [[ $SECONDS -lt $end ]]; do
  read -r r p d < <(memory)
  samples+=("$r $p $d")
  sleep 0.25
done
if t=$(status_call); then during="answered in $t ms"; else during="no answer ($t ms)"; fi
kill -9 "$flood" 2>/dev/null || true
wait "$flood" 2>/dev/null || true
gone=$(now_ms)
until timeout 30 "$agent" status -c "$dir" > /dev/null 2>&1; do
  alive || { echo "the agent DIED"; exit 1; }
done
answered=$(($(now_ms) - gone))
after=()
for i in $(seq 20); do
  read -r r p d < <(memory)
  after+=("$r $p $d")
  sleep 0.25
done
col() { local c=$1; shift; printf '%s\n' "$@" | awk -v c="$c" '{print $c}'; }
echo "50 h2 connections x 100 formatted-status streams, held ${hold}s then killed:"
echo "  agent status during the hold: $during; after the kill: answered in $answered ms (target within 2000 ms)"
for m in "RSS 1" "PSS 2" "Private_Dirty 3"; do
  set -- $m
  peak=$(slowest $(col "$2" "${samples[@]}"))
  med=$(median $(col "$2" "${samples[@]}"))
  last=$(median $(col "$2" "${after[@]}"))
  base=$(echo "$rss0 $pss0 $dirty0" | awk -v c="$2" '{print $c}')
  echo "  $1: $((base / 1024)) MB before, held: median $((med / 1024)) MB, peak $((peak / 1024)) MB; after: median $((last / 1024)) MB ($(((last - base) / 1024)) MB over before, target within 10 MB)"
done
echo "  the agent's counts: $(curl -s --noproxy '*' "http://127.0.0.1:$(awk -F'"' '/^expvar_port/ {print $2}' "$dir/kelvane.yaml")/debug/vars" | /usr/bin/python3 -c 'import json, sys; print(json.load(sys.stdin).get("apiServer", "none"))')"
