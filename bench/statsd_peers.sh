#!/usr/bin/env bash
# Statsd intake of the real agent side by side with collectd's statsd plugin
# on equal work, and with the floor of a null receiver, under the same paced
# loopback UDP load (1,000 distinct counter names).
#
#   bench/statsd_peers.sh [build-dir]        (default: build)
#
# The agent is `agent run -c <dir>` with a generated kelvane.yaml: kel_url at
# the local test receiver (tools/test_receiver.py), file logging off, a free
# expvar port. collectd runs its statsd plugin (and the csv plugin, whose
# files give its counters' totals). The null receiver (kelvane-statsd-null)
# reads the datagrams with recvmmsg and does nothing else. The paced null
# receiver is the same with a sleep of PACED_PAUSE_MS between drains, about
# the agent's own pause at these rates: the floor of the kernel's receive
# work and the wake-ups alone, which every batching listener pays, so the
# agent's own work is what it costs above that floor.
#
# Shapes:
#   untagged, 1 metric per datagram at RATE_1 dgram/s:     agent, collectd, null
#   untagged, 20 metrics per datagram at RATE_20 dgram/s:  agent, collectd, null
#   tagged (10 tags), 1 and 20 per datagram:               agent alone (no
#     Debian peer parses tags): CPU per metric and the highest rate of a
#     doubling ladder without drops.
# Each side runs alone (a fresh process per shape) and its CPU is the
# utime+stime delta of the whole process over the load and a short settle;
# beside it, its threads' run time (schedstat, finer than clock ticks) and
# the times they were scheduled a second (its wake-ups).
#
# The comparison is refused (exit status 2, "VOID") when it would compare
# unequal work: collectd's log says "Unable to parse", collectd's counters add
# up to less than what was sent, the agent counted parse errors or fewer
# metrics than sent, or any side dropped datagrams at the measured rate.
# The targets are printed as "holds" or "MISSED" (exit status 1 if one is
# missed and nothing was void).
#
# Environment: RUN_SECONDS (30), STEP_SECONDS (3), RATE_1 (10000),
# RATE_20 (2000), TAGGED_RATE_1 (10000), TAGGED_RATE_20 (2000),
# LADDER_START_1 (10000), LADDER_START_20 (2000), LADDER_STEPS (7),
# WARMUP_SECONDS (3), AGENT_PORT (18125), COLLECTD_PORT (18126),
# NULL_PORT (18127), COLLECTD (/usr/sbin/collectd), SIDE_CPUS (the
# processors every measured side runs on, e.g. "2-3"; unset: any),
# LOAD_CPUS (the load generator's; unset: any), SHAPES (the shapes to run,
# space-separated, of untagged-1 untagged-20 tagged-1 tagged-20; unset:
# all; the targets of shapes not run are not judged), AGENT_SO_RCVBUF (the
# agent's zepstatsd_so_rcvbuf; unset: the system's default buffer),
# PACED_PAUSE_MS (10; 0 leaves the paced null receiver out), AGENT (the
# agent binary to measure; unset: <build-dir>/bin/agent, the load and null
# receiver always come from <build-dir>), SIDES (the sides to run,
# space-separated, of agent collectd null paced; unset: all; a comparison
# with a side left out is not judged). LADDER_STEPS=0 leaves the ladders out.
set -euo pipefail

BUILD=${1:-build}
source "$(dirname "${BASH_SOURCE[0]}")/build_info.sh"
print_build_info "$BUILD"
ROOT=$(cd "$(dirname "$0")/.." && pwd)
AGENT=${AGENT:-$BUILD/bin/agent}
LOAD=$BUILD/bin/kelvane-statsd-load
NULLRX=$BUILD/bin/kelvane-statsd-null
source "$ROOT/bench/peers_lib.sh"
source "$ROOT/bench/statsd_lib.sh"
for b in "$AGENT" "$LOAD" "$NULLRX"; do
  [[ -x $b ]] || { echo "missing $b: ninja -C $BUILD agent kelvane-statsd-load kelvane-statsd-null" >&2; exit 1; }
done
COLLECTD=${COLLECTD:-/usr/sbin/collectd}
[[ -x $COLLECTD ]] || { echo "missing $COLLECTD (Debian collectd-core)" >&2; exit 1; }

RUN_SECONDS=${RUN_SECONDS:-30}
STEP_SECONDS=${STEP_SECONDS:-3}
RATE_1=${RATE_1:-10000}
RATE_20=${RATE_20:-2000}
TAGGED_RATE_1=${TAGGED_RATE_1:-10000}
TAGGED_RATE_20=${TAGGED_RATE_20:-2000}
LADDER_START_1=${LADDER_START_1:-10000}
LADDER_START_20=${LADDER_START_20:-2000}
LADDER_STEPS=${LADDER_STEPS:-7}
WARMUP_SECONDS=${WARMUP_SECONDS:-3}
AGENT_PORT=${AGENT_PORT:-18125}
COLLECTD_PORT=${COLLECTD_PORT:-18126}
NULL_PORT=${NULL_PORT:-18127}
PACED_PAUSE_MS=${PACED_PAUSE_MS:-10}
NAMES=1000
HZ=$(getconf CLK_TCK)
SIDE_CPUS=${SIDE_CPUS:-}
LOAD_CPUS=${LOAD_CPUS:-}
SHAPES=${SHAPES:-untagged-1 untagged-20 tagged-1 tagged-20}
for shape in $SHAPES; do
  case $shape in
    untagged-1 | untagged-20 | tagged-1 | tagged-20) ;;
    *) echo "unknown shape $shape in SHAPES (untagged-1 untagged-20 tagged-1 tagged-20)" >&2; exit 1 ;;
  esac
done
wanted() { [[ " $SHAPES " == *" $1 "* ]]; }
SIDES=${SIDES:-agent collectd null paced}
for side in $SIDES; do
  case $side in
    agent | collectd | null | paced) ;;
    *) echo "unknown side $side in SIDES (agent collectd null paced)" >&2; exit 1 ;;
  esac
done
side_wanted() { [[ " $SIDES " == *" $1 "* ]]; }
[[ $PACED_PAUSE_MS -gt 0 ]] || SIDES=${SIDES//paced/}
# Each side, and the load, on the processors asked for.
SIDE_PIN=()
[[ -n $SIDE_CPUS ]] && SIDE_PIN=(taskset -c "$SIDE_CPUS")
LOAD_PIN=()
[[ -n $LOAD_CPUS ]] && LOAD_PIN=(taskset -c "$LOAD_CPUS")

TMP=$(mktemp -d)
PEER_PID=""
RX_PID=""
cleanup() {
  stop_pid "$PEER_PID"
  stop_pid "$RX_PID"
  rm -rf "$TMP"
}
trap cleanup EXIT
trap 'exit 130' INT TERM HUP PIPE

# run <rate> <per> <tags> <seconds>: sets SENT (datagrams), METRICS, VALUES
# (sum of the counter values), CPU (seconds), RUN_NS (the threads' run
# time, ns), WAKEUPS (the threads' times scheduled), DROPS (socket drops).
run() {
  local c0 c1 d0 d1 r0 r1 w0 w1 out
  c0=$(cpu_ticks "$PEER_PID"); d0=$(sock_drops "$PORT"); read -r r0 w0 < <(sched_sums "$PEER_PID")
  out=$("${LOAD_PIN[@]}" "$LOAD" --port "$PORT" --rate "$1" --per "$2" --seconds "$4" --names "$NAMES" --tags "$3")
  sleep 0.5  # let the side finish what is queued
  c1=$(cpu_ticks "$PEER_PID"); d1=$(sock_drops "$PORT"); read -r r1 w1 < <(sched_sums "$PEER_PID")
  read -r SENT _ VALUES <<<"$out"
  METRICS=$((SENT * $2))
  CPU=$(awk -v t=$((c1 - c0)) -v hz="$HZ" 'BEGIN {printf "%.2f", t / hz}')
  RUN_NS=$((r1 - r0))
  WAKEUPS=$((w1 - w0))
  DROPS=$((d1 - d0))
}

per_million() { awk -v c="$1" -v m="$2" 'BEGIN {printf "%.3f", (m > 0 ? c / (m / 1e6) : 0)}'; }

declare -A CPM RUNPM DROPPED
# measure <side> <shape> <rate> <per> <tags>: one run of RUN_SECONDS on a
# fresh process of <side>, with the checks that make its figure count.
measure() {
  local side=$1 shape=$2 rate=$3 per=$4 tags=$5 before after
  case $side in
    agent) start_statsd_agent "$TMP/agent.$shape" ;;
    collectd) start_collectd "$TMP/collectd.$shape" ;;
    null) start_null "$TMP/null.out" ;;
    paced) start_null "$TMP/null.out" "$PACED_PAUSE_MS" ;;
  esac
  sleep "$WARMUP_SECONDS"
  [[ $side == agent ]] && read -r before _ < <(agent_counters)
  run "$rate" "$per" "$tags" "$RUN_SECONDS"
  CPM[$side,$shape]=$(per_million "$CPU" "$METRICS")
  DROPPED[$side,$shape]=$DROPS
  RUNPM[$side,$shape]=$(per_million "$(awk -v n="$RUN_NS" 'BEGIN {printf "%.6f", n / 1e9}')" "$METRICS")
  printf '%-8s %-12s %6d dgram/s: %8d dgrams %9d metrics  %6.2f CPU-s  %8s CPU-s per million  socket drops %d  (run time %s CPU-s/M, %d wake-ups/s)\n' \
    "$side" "$shape" "$rate" "$SENT" "$METRICS" "$CPU" "${CPM[$side,$shape]}" "$DROPS" "${RUNPM[$side,$shape]}" \
    "$(awk -v w="$WAKEUPS" -v s="$RUN_SECONDS" 'BEGIN {printf "%d", w / s}')"
  [[ $DROPS -gt 0 ]] && void "$side dropped $DROPS datagrams on $shape at $rate dgram/s"
  case $side in
    agent)
      local errors
      read -r after errors < <(agent_counters)
      [[ $errors -gt 0 ]] && void "the agent counted $errors metric parse errors on $shape"
      if [[ $((after - before)) -lt $METRICS ]]; then
        void "the agent counted $((after - before)) metrics on $shape, $METRICS were sent"
      fi
      ;;
    collectd)
      local got i
      if grep -q "Unable to parse" "$COLLECTD_DIR/collectd.log" 2>/dev/null; then
        void "collectd rejected lines on $shape: $(grep -c "Unable to parse" "$COLLECTD_DIR/collectd.log") 'Unable to parse' in its log"
      fi
      # Its counters reach the csv files at its next interval.
      got=0
      for i in $(seq 1 50); do
        got=$(collectd_counter_sum)
        [[ $got -ge $VALUES ]] && break
        sleep 0.5
      done
      if [[ $got -lt $VALUES ]]; then
        void "collectd's counters add up to $got on $shape, $VALUES were sent"
      fi
      ;;
    null | paced)
      stop_peer
      local got
      read -r got _ <"$TMP/null.out"
      [[ ${got:-0} -lt $SENT ]] && void "the $side null receiver read ${got:-0} datagrams on $shape, $SENT were sent"
      ;;
  esac
  stop_peer
}

# ladder <shape> <start> <per> <tags>: the highest rate of a doubling ladder
# at which the agent drops nothing.
declare -A MAXRATE
ladder() {
  local shape=$1 rate=$2 per=$3 tags=$4 best=0 achieved
  start_statsd_agent "$TMP/agent.ladder.$shape"
  sleep "$WARMUP_SECONDS"
  for _ in $(seq 1 "$LADDER_STEPS"); do
    run "$rate" "$per" "$tags" "$STEP_SECONDS"
    achieved=$(awk -v s="$SENT" -v t="$STEP_SECONDS" 'BEGIN {printf "%d", s / t}')
    printf 'agent    %-12s ladder %7d dgram/s (sent %7d/s): socket drops %d, %.2f CPU-s\n' \
      "$shape" "$rate" "$achieved" "$DROPS" "$CPU"
    [[ $DROPS -gt 0 ]] && break
    best=$achieved
    rate=$((rate * 2))
  done
  MAXRATE[$shape]=$best
  stop_peer
}

start_test_receiver "$TMP"
# measure_sides <shape> <rate> <per> <tags> <sides...>: the sides asked for.
measure_sides() {
  local side
  for side in "${@:5}"; do side_wanted "$side" && measure "$side" "$1" "$2" "$3" "$4"; done
  return 0
}
if wanted untagged-1; then measure_sides untagged-1 "$RATE_1" 1 0 agent collectd null paced; fi
if wanted untagged-20; then measure_sides untagged-20 "$RATE_20" 20 0 agent collectd null paced; fi
if wanted tagged-1; then measure_sides tagged-1 "$TAGGED_RATE_1" 1 10 agent paced; fi
if wanted tagged-20; then measure_sides tagged-20 "$TAGGED_RATE_20" 20 10 agent paced; fi
if side_wanted agent && [[ $LADDER_STEPS -gt 0 ]]; then
  if wanted tagged-1; then ladder tagged-1 "$LADDER_START_1" 1 10; fi
  if wanted tagged-20; then ladder tagged-20 "$LADDER_START_20" 20 10; fi
fi

# The receive floor at the agent's batching, and what the agent costs above it.
paced_floor() {
  side_wanted paced && side_wanted agent || return 0
  local p=${CPM[paced,$1]}
  printf '             paced null receiver (%d ms between drains) %s CPU-s per million, drops %d; the agent costs %s above it\n' \
    "$PACED_PAUSE_MS" "$p" "${DROPPED[paced,$1]}" "$(awk -v a="${CPM[agent,$1]}" -v p="$p" 'BEGIN {printf "%.3f", a - p}')"
}
ratio() { awk -v a="$1" -v b="$2" 'BEGIN {printf "%.2f", (b > 0 ? a / b : 0)}'; }
MISSED=0
target() {  # target <description> <value> <op> <bound>
  if awk -v v="$2" -v b="$4" -v op="$3" 'BEGIN {exit !((op == ">=") ? v >= b : v <= b)}'; then
    printf '  holds:  %s (%s %s %s)\n' "$1" "$2" "$3" "$4"
  else
    printf '  MISSED: %s (%s, wanted %s %s)\n' "$1" "$2" "$3" "$4"
    MISSED=1
  fi
}

echo
echo "=== summary (load average: $(cut -d' ' -f1-3 /proc/loadavg), $(nproc) processors; sides on ${SIDE_CPUS:-any processor}, load on ${LOAD_CPUS:-any processor}; $RUN_SECONDS s windows) ==="
for shape in untagged-1 untagged-20; do
  wanted "$shape" || continue
  a=${CPM[agent,$shape]:-0}; c=${CPM[collectd,$shape]:-0}; n=${CPM[null,$shape]:-0}
  printf '%-12s CPU-s per million metrics: agent %s, collectd %s, null receiver %s\n' "$shape" "$a" "$c" "$n"
  printf '             drops: agent %d, collectd %d, null receiver %d\n' \
    "${DROPPED[agent,$shape]:-0}" "${DROPPED[collectd,$shape]:-0}" "${DROPPED[null,$shape]:-0}"
  printf '             agent does %sx the metrics per CPU-second of collectd; agent costs %sx the null receiver\n' \
    "$(ratio "$c" "$a")" "$(ratio "$a" "$n")"
  paced_floor "$shape"
done
for shape in tagged-1 tagged-20; do
  wanted "$shape" || continue
  a=${CPM[agent,$shape]:-0}
  printf '%-12s agent alone: CPU-s per million metrics %s (%s us per metric), drops %d, highest drop-free rate %d dgram/s\n' \
    "$shape" "$a" "$a" "${DROPPED[agent,$shape]:-0}" "${MAXRATE[$shape]:-0}"
  paced_floor "$shape"
done

if machine_busy; then
  echo
  echo "note: the machine is busy (load average above half its processors): wake-ups cost more and drops come"
  echo "      from scheduling delays; repeat on a quiet machine before trusting a ratio"
fi
report_void || exit 2
# The targets compare sides; with one left out there is nothing to judge.
for side in agent collectd null; do
  side_wanted "$side" || { echo; echo "targets: not judged (SIDES=$SIDES)"; exit 0; }
done
echo
echo "targets:"
if wanted untagged-20; then
  target "untagged 20/datagram at $RATE_20/s: agent vs collectd metrics per CPU-second" \
    "$(ratio "${CPM[collectd,untagged-20]}" "${CPM[agent,untagged-20]}")" ">=" 3
fi
if wanted untagged-1; then
  target "untagged 1/datagram at $RATE_1/s: agent vs collectd metrics per CPU-second" \
    "$(ratio "${CPM[collectd,untagged-1]}" "${CPM[agent,untagged-1]}")" ">=" 6
fi
if wanted tagged-20; then target "tagged 20/datagram: agent us of CPU per metric" "${CPM[agent,tagged-20]}" "<=" 0.35; fi
if wanted untagged-1; then
  target "untagged 1/datagram: agent CPU vs the null receiver's" \
    "$(ratio "${CPM[agent,untagged-1]}" "${CPM[null,untagged-1]}")" "<=" 2
fi
exit "$MISSED"
