#!/usr/bin/env bash
# CPU and wake-ups of an idle `agent run`, configured as bench/statsd_peers.sh
# runs it (statsd on, kel_url at the local test receiver, file logging off).
# Starts the agent, lets it settle, optionally sends a short statsd burst first
# (BURST_SECONDS > 0: the aggregator then holds contexts to flush), and counts
# over WINDOW_SECONDS: the process's utime+stime ticks and, per thread, the
# voluntary and involuntary context switches and ticks (threads with none are
# not listed).
#
#   bench/agent_idle_cpu.sh [build-dir]
#
# Environment: SETTLE_SECONDS (3, as the peers bench's warm-up),
# WINDOW_SECONDS (30), BURST_SECONDS (0), BURST_RATE (10000), SIDE_CPUS (the
# agent's processors, e.g. "2-3"; unset: any), LOAD_CPUS.
# Target: the idle agent takes at most 0.1% of a core (3 ticks per 30 s at
# 100 Hz) and wakes at most 10 times a second in all.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-build}
source "$(dirname "${BASH_SOURCE[0]}")/build_info.sh"
print_build_info "$build"
[[ "$build" = /* ]] || build="$root/$build"
agent=$build/bin/agent
load=$build/bin/kelvane-statsd-load
for b in "$agent" "$load"; do
  [[ -x $b ]] || { echo "missing $b: ninja -C $build agent kelvane-statsd-load" >&2; exit 1; }
done
settle=${SETTLE_SECONDS:-3}
window=${WINDOW_SECONDS:-30}
burst=${BURST_SECONDS:-0}
burst_rate=${BURST_RATE:-10000}
source "$root/bench/peers_lib.sh"
hz=$PEERS_HZ
side_pin=()
[[ -n ${SIDE_CPUS:-} ]] && side_pin=(taskset -c "$SIDE_CPUS")
load_pin=()
[[ -n ${LOAD_CPUS:-} ]] && load_pin=(taskset -c "$LOAD_CPUS")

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

statsd_port=$(free_udp_port)
write_agent_config "$dir" <<<"zepstatsd_port: $statsd_port"
AGENT=$agent start_agent_in "$dir" "$dir/agent.out" "${side_pin[@]}"
pid=$PEER_PID
sleep "$settle"
kill -0 "$pid" 2>/dev/null || { echo "the agent ended early:" >&2; cat "$dir/agent.out" >&2; exit 1; }
if [[ $burst -gt 0 ]]; then
  "${load_pin[@]}" "$load" --port "$statsd_port" --rate "$burst_rate" --per 1 --seconds "$burst" --names 1000 --tags 0 >/dev/null
  sleep 1
fi

# tid comm voluntary involuntary ticks, one line per thread.
threads() {
  local t
  for t in /proc/"$pid"/task/*; do
    [[ -r $t/status ]] || continue
    printf '%s %s %s %s\n' "${t##*/}" "$(tr ' ' _ <"$t/comm")" \
      "$(awk '/^(non)?voluntary_ctxt_switches/ {printf "%s ", $2}' "$t/status")" \
      "$(sed 's/.*) //' "$t/stat" | awk '{print $12 + $13}')"
  done | sort
}

threads >"$dir/t0"
p0=$(cpu_ticks "$pid")
sleep "$window"
p1=$(cpu_ticks "$pid")
threads >"$dir/t1"
kill -0 "$pid" 2>/dev/null || { echo "the agent ended during the window:" >&2; cat "$dir/agent.out" >&2; exit 1; }

echo "idle agent over $window s (after ${settle} s settle, burst ${burst} s):"
join "$dir/t0" "$dir/t1" | awk '{v = $7 - $3; n = $8 - $4; t = $9 - $5; tv += v; tn += n
  if (v + n + t > 0) printf "  thread %-8s %-16s voluntary %5d  involuntary %4d  ticks %3d\n", $1, $2, v, n, t}
  END {printf "  all %d threads: voluntary %d  involuntary %d\n", NR, tv, tn
       print tv + tn > "'"$dir/wakes"'"}'
wakes=$(cat "$dir/wakes")
ticks=$((p1 - p0))
awk -v t="$ticks" -v hz="$hz" -v w="$window" -v k="$wakes" 'BEGIN {
  share = t / hz / w * 100; rate = k / w
  printf "process: %d ticks (%.3f%% of a core), %.1f wake-ups/s\n", t, share, rate
  printf "target at most 0.1%% of a core: %s\n", (share <= 0.1 ? "holds" : "MISSED")
  printf "target at most 10 wake-ups/s: %s\n", (rate <= 10 ? "holds" : "MISSED")
  exit (share <= 0.1 && rate <= 10) ? 0 : 1 }'
