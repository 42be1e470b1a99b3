#!/usr/bin/env bash
# The local API's status route, two agents side by side: wrk over HTTPS
# keep-alive (2 threads, 8 connections) on "/agent/status" with the token,
# ROUNDS (4) rounds of SECONDS_EACH (10) seconds, both agents measured at
# once, each agent and its wrk on one half of the processors (halves of
# equal size, swapped from one round to the next, the agents with them).
# Prints each round's requests/s and the median new/old ratio (higher is
# better). A round in which either agent gave a non-2xx answer (a 503 of a
# refused request is cheaper than a status: the side that refuses more
# would score higher) is printed with the count and left out of the ratio;
# with no round left the script fails. Needs wrk and curl.
#
#   bench/api_status_pair.sh OLD_AGENT NEW_AGENT
#   bench/api_status_pair.sh build-pair/557a498e778c/build/bin/agent build/bin/agent
set -euo pipefail
[[ $# -eq 2 ]] || { sed -n '2,/^set -euo/p' "$0" | sed '$d; s/^# \{0,1\}//' >&2; exit 2; }
command -v wrk > /dev/null || { echo "wrk is needed" >&2; exit 1; }
old=$1 new=$2
rounds=${ROUNDS:-4} secs=${SECONDS_EACH:-10}
root=$(cd "$(dirname "$0")/.." && pwd)
source "$root/bench/peers_lib.sh"
source "$root/bench/build_info.sh"
print_build_info "$(dirname "$(dirname "$old")")" old
print_build_info "$(dirname "$(dirname "$new")")" new
out=$(mktemp -d -t kel-apipair-wrk.XXXXXX)
dirs=("$out") pids=()
cleanup() { for p in "${pids[@]}"; do kill -INT "$p" 2>/dev/null || true; wait "$p" 2>/dev/null || true; done; rm -rf "${dirs[@]}"; }
trap cleanup EXIT
# Two halves of equal size, the first processor left to the script.
ncpu=$(nproc); half=$(((ncpu - 1) / 2))
(( half >= 1 )) || { echo "needs at least 3 processors" >&2; exit 1; }
cpusA="1-$half" cpusB="$((half + 1))-$((2 * half))"
# Starts the agent `$1` on the processors `$2`; sets port and dir (its
# token in dir/conf/auth_token).
start() {
  dir=$(mktemp -d -t kel-apipair.XXXXXX)
  dirs+=("$dir")
  RX_PORT=9 write_agent_config "$dir" <<YAML
GUI_port: "-1"
zepstatsd_port: $(free_udp_port)
YAML
  port=$CMD_PORT
  AGENT=$1 start_agent_in "$dir" "$dir/out.txt" taskset -c "$2"
  pids+=("$PEER_PID")
}
start "$old" "$cpusA"
portO=$port dirO=$dir pidO=$PEER_PID
start "$new" "$cpusB"
portN=$port dirN=$dir pidN=$PEER_PID
for d in "$dirO" "$dirN"; do for _ in $(seq 200); do [[ -s "$d/conf/auth_token" ]] && break; sleep 0.1; done; done
tokO=$(cat "$dirO/conf/auth_token") tokN=$(cat "$dirN/conf/auth_token")
for p in $portO $portN; do for _ in $(seq 200); do curl -sk -o /dev/null "https://127.0.0.1:$p/agent/version" && break; sleep 0.1; done; done
ratios=()
for r in $(seq "$rounds"); do
  if (( r % 2 )); then cO=$cpusA cN=$cpusB; else cO=$cpusB cN=$cpusA; fi
  # Each agent (every thread of it) moves with its wrk.
  taskset -a -pc "$cO" "$pidO" > /dev/null
  taskset -a -pc "$cN" "$pidN" > /dev/null
  taskset -c "$cO" wrk -t2 -c8 -d"${secs}s" -H "Authorization: Bearer $tokO" "https://127.0.0.1:$portO/agent/status" > "$out/old.txt" &
  a=$!
  taskset -c "$cN" wrk -t2 -c8 -d"${secs}s" -H "Authorization: Bearer $tokN" "https://127.0.0.1:$portN/agent/status" > "$out/new.txt" &
  b=$!
  wait $a $b
  o=$(awk '/Requests\/sec/ {print $2}' "$out/old.txt") n=$(awk '/Requests\/sec/ {print $2}' "$out/new.txt")
  nonokO=$(awk '/Non-2xx/ {print $NF}' "$out/old.txt") nonokN=$(awk '/Non-2xx/ {print $NF}' "$out/new.txt")
  ratio=$(awk -v o="$o" -v n="$n" 'BEGIN {printf "%.3f", n / o}')
  if [[ -n "$nonokO$nonokN" ]]; then
    echo "round $r: old $o req/s, new $n req/s, new/old $ratio; not counted: non-2xx answers (old ${nonokO:-0}, new ${nonokN:-0})"
    continue
  fi
  ratios+=("$ratio")
  echo "round $r: old $o req/s, new $n req/s, new/old $ratio"
done
(( ${#ratios[@]} > 0 )) || { echo "no round without non-2xx answers: no ratio" >&2; exit 1; }
echo "${#ratios[@]} of $rounds rounds counted"
printf '%s\n' "${ratios[@]}" | sort -g | awk '{a[NR]=$1} END {printf "median new/old %s (spread %s-%s; higher is better)\n", (NR%2 ? a[(NR+1)/2] : (a[NR/2]+a[NR/2+1])/2), a[1], a[NR]}'
