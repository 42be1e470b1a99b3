#!/usr/bin/env bash
# What statsd keeps of a client's bursts: the agent, collectd's statsd
# plugin and the null receiver (kelvane-statsd-null: recvmmsg and nothing
# else) each take the same bursts over loopback UDP, at the system's
# default socket buffer, and each side's drops are read from the socket's
# own counter (the drops column of /proc/net/udp), beside its CPU.
#
#   bench/statsd_burst.sh [build-dir]        (default: build)
#   PACES=100000 IDLE_SECONDS=65 bench/statsd_burst.sh   # the one pace
#
# A run is BURSTS bursts of BURST datagrams (`bar.burst:1|c|#k:N`, N one of
# 50 tag values), one burst every GAP_MS after the previous one ended, as a
# busy client flushes; the datagrams of a burst go one a call at PACE a
# second (kelvane-statsd-load --burst; 0: as fast as the sender goes).
# 1,000 at 100,000 a second 20 ms apart come to about 33,000 a second.
# collectd's plugin rejects tagged lines (and logs each one as an error,
# which would be most of its work), so it gets the same bursts with the tag
# in the name (`bar.burst.N:1|c`): datagrams of the same size class, the
# same work for the kernel.
#
# For each pace of PACES, rising, a fresh process of each side (all three
# run at once, each on its own port) takes a run right after its start
# ("after start"), then, after IDLE_SECONDS without traffic, another
# ("after idle": the agent's extra workers have ended by then). The sides
# take a run's bursts in turns (kelvane-statsd-load --target): each side's
# bursts start a third of a period (a burst's time plus GAP_MS) after the
# previous side's, so that from 100,000 a second up a side takes its burst
# while the others are idle, and the three take their runs during the same
# seconds. The ladder ends with the pace at which the null receiver first
# drops. A side's CPU is the utime+stime delta of its
# whole process over its run and half a second after it.
#
# What each side kept is checked: the agent's MetricPackets, the null
# receiver's count and collectd's counters (its csv files) must add up to
# what was sent less what its socket dropped; a side that lost datagrams
# after its socket makes the run VOID (exit status 2).
#
# Targets, at every pace and in both runs: the agent drops no more than the
# null receiver plus 0.1% of what was sent, and no more than collectd
# ("holds" or "MISSED"; exit status 1 when one is missed). With ROUNDS
# above 1, each pace takes that many rounds (fresh sides, a run after
# start, the idle time, a run after idle), and the targets are judged on
# the drops of all rounds added up: a run's drops follow the moment's host
# as much as the side, their sum over many rounds the side.
#
# Beside each run stands the steal time of the sides' processors over it
# (/proc/stat; all processors when SIDE_CPUS is unset): on a virtual
# machine, the time the host kept them waiting, which includes a halted
# processor's late wake-up. As the sides take their runs during the same
# seconds, a host that keeps the processors waiting for a while does so to
# the three alike; a stall of a few milliseconds still falls on the side
# whose burst it meets, so judge a change by many runs.
#
# Environment: PACES ("25000 50000 100000 200000 400000 0"), ROUNDS (1), BURSTS (100),
# BURST (1000), GAP_MS (20), IDLE_SECONDS (65), SIDES (the sides to run, of
# agent collectd null; unset: all; with one left out the targets are not
# judged), AGENT (the agent binary; unset: <build-dir>/bin/agent; the load
# and the null receiver always come from <build-dir>), COLLECTD
# (/usr/sbin/collectd), AGENT_PORT (18135), COLLECTD_PORT (18136),
# NULL_PORT (18137), SIDE_CPUS (the processors the sides run on, e.g.
# "2-3"; unset: any), LOAD_CPUS (the load generator's), SIDE_NICE (a
# nice value, e.g. -10, every side and the load run at: on a shared
# machine the other programs' load then delays them far less, as on a
# quiet one; a real-time priority would not do, as the agent's threads
# would no longer preempt one another; unset: as started),
# AGENT_SO_RCVBUF (the agent's zepstatsd_so_rcvbuf; unset: the default
# buffer, as the others have).
set -euo pipefail

BUILD=${1:-build}
source "$(dirname "${BASH_SOURCE[0]}")/build_info.sh"
print_build_info "$BUILD"
ROOT=$(cd "$(dirname "$0")/.." && pwd)
AGENT=${AGENT:-$BUILD/bin/agent}
LOAD=$BUILD/bin/kelvane-statsd-load
NULLRX=$BUILD/bin/kelvane-statsd-null
COLLECTD=${COLLECTD:-/usr/sbin/collectd}
source "$ROOT/bench/peers_lib.sh"
source "$ROOT/bench/statsd_lib.sh"

PACES=${PACES:-25000 50000 100000 200000 400000 0}
ROUNDS=${ROUNDS:-1}
[[ $ROUNDS =~ ^[1-9][0-9]*$ ]] || { echo "ROUNDS must be a whole number of at least 1, not $ROUNDS" >&2; exit 1; }
BURSTS=${BURSTS:-100}
BURST=${BURST:-1000}
GAP_MS=${GAP_MS:-20}
IDLE_SECONDS=${IDLE_SECONDS:-65}
SIDES=${SIDES:-agent collectd null}
AGENT_PORT=${AGENT_PORT:-18135}
COLLECTD_PORT=${COLLECTD_PORT:-18136}
NULL_PORT=${NULL_PORT:-18137}
LINE='bar.burst:1|c|#k:%d'
COLLECTD_LINE='bar.burst.%d:1|c'
VARIANTS=50
for side in $SIDES; do
  case $side in
    agent | collectd | null) ;;
    *) echo "unknown side $side in SIDES (agent collectd null)" >&2; exit 1 ;;
  esac
done
side_wanted() { [[ " $SIDES " == *" $1 "* ]]; }
for b in "$LOAD" "$NULLRX" $(side_wanted agent && echo "$AGENT"); do
  [[ -x $b ]] || { echo "missing $b: ninja -C $BUILD agent kelvane-statsd-load kelvane-statsd-null" >&2; exit 1; }
done
if side_wanted collectd && [[ ! -x $COLLECTD ]]; then
  echo "missing $COLLECTD (Debian collectd-core)" >&2
  exit 1
fi
SIDE_PIN=()
[[ -n ${SIDE_NICE:-} ]] && SIDE_PIN=(nice -n "$SIDE_NICE")
LOAD_PIN=("${SIDE_PIN[@]}")
[[ -n ${SIDE_CPUS:-} ]] && SIDE_PIN+=(taskset -c "$SIDE_CPUS")
[[ -n ${LOAD_CPUS:-} ]] && LOAD_PIN+=(taskset -c "$LOAD_CPUS")

TMP=$(mktemp -d)
PEER_PID=""
RX_PID=""
declare -A PID
cleanup() {
  local side
  for side in "${!PID[@]}"; do stop_pid "${PID[$side]}"; done
  stop_pid "$RX_PID"
  rm -rf "$TMP"
}
trap cleanup EXIT
trap 'exit 130' INT TERM HUP PIPE

port_of() {
  case $1 in
    agent) echo "$AGENT_PORT" ;;
    collectd) echo "$COLLECTD_PORT" ;;
    null) echo "$NULL_PORT" ;;
  esac
}

# start_sides <tag>: a fresh process of each side (its files under
# <side>.<tag>); PID[side].
AGENT_EXPVAR=""
start_sides() {
  local side dir
  for side in $SIDES; do
    dir=$TMP/$side.$1
    mkdir -p "$dir"
    case $side in
      agent) start_statsd_agent "$dir"; AGENT_EXPVAR=$EXPVAR_PORT ;;
      collectd) start_collectd "$dir" ;;
      null) start_null "$dir/null.out" ;;
    esac
    PID[$side]=$PEER_PID
    PEER_PID=""
  done
}

# The agent's MetricPackets once they stand still (what is queued is
# handled within a moment).
agent_packets() {
  local last=-1 now metrics
  for _ in $(seq 1 50); do
    read -r metrics _ < <(EXPVAR_PORT=$AGENT_EXPVAR agent_counters)
    now=$metrics
    [[ $now == "$last" ]] && break
    last=$now
    sleep 0.2
  done
  echo "$now"
}

# The processors of a list such as "2-3,6" (unset: all of them).
cpu_list() {
  local part from to
  [[ -n ${1:-} ]] || { seq 0 $(($(nproc --all) - 1)); return; }
  for part in ${1//,/ }; do
    from=${part%-*} to=${part#*-}
    seq "$from" "$to"
  done
}
STEAL_CPUS=$(cpu_list "${SIDE_CPUS:-}" | tr '\n' ' ')
# The steal ticks of those processors, summed.
steal_ticks() {
  awk -v cpus=" $STEAL_CPUS" '$1 ~ /^cpu[0-9]+$/ && index(cpus, " " substr($1, 4) " ") {s += $9} END {print s + 0}' /proc/stat
}

declare -A DROPS CPU SENT KEPT STEAL
# turns <pace> <start|idle> <tag>: one run of BURSTS bursts into every
# side, the sides taking their bursts in turns, right after their start or
# after the idle time; it adds the run's figures to the pace's and the
# phase's, and what each side kept to KEPT[<tag>,<side>].
turns() {
  local pace=$1 phase=$2 tag=$3 side drops cpu port line s0 s1 out sent took steal before=0 after
  local targets=() agent_sent=0 agent_drops=0
  declare -A c0 d0
  for side in $SIDES; do
    port=$(port_of "$side")
    line=$LINE
    [[ $side == collectd ]] && line=$COLLECTD_LINE
    targets+=(--target "$port=$line")
  done
  side_wanted agent && before=$(agent_packets)
  for side in $SIDES; do
    c0[$side]=$(cpu_ticks "${PID[$side]}")
    d0[$side]=$(sock_drops "$(port_of "$side")")
  done
  s0=$(steal_ticks)
  out=$("${LOAD_PIN[@]}" "$LOAD" --rate "$pace" --burst "$BURST" --gap-ms "$GAP_MS" \
    --count $((BURSTS * BURST)) --variants "$VARIANTS" "${targets[@]}")
  sleep 0.5  # let the sides finish what is queued
  s1=$(steal_ticks)
  steal=$(awk -v t=$((s1 - s0)) -v hz="$PEERS_HZ" 'BEGIN {printf "%d", 1000 * t / hz}')
  for side in $SIDES; do
    port=$(port_of "$side")
    read -r sent took _ < <(awk -v p="$port" '$1 == p {print $2, $3, $4}' <<<"$out")
    local key=$pace,$side,$phase
    drops=$(($(sock_drops "$port") - d0[$side]))
    cpu=$(ticks_to_seconds $(($(cpu_ticks "${PID[$side]}") - c0[$side])))
    SENT[$key]=$((${SENT[$key]:-0} + sent))
    DROPS[$key]=$((${DROPS[$key]:-0} + drops))
    CPU[$key]=$(awk -v a="${CPU[$key]:-0}" -v b="$cpu" 'BEGIN {printf "%.2f", a + b}')
    STEAL[$key]=$((${STEAL[$key]:-0} + steal))
    KEPT[$tag,$side]=$((${KEPT[$tag,$side]:-0} + sent - drops))
    [[ $side == agent ]] && agent_sent=$sent agent_drops=$drops
    printf '%-8s %-7s %-11s%s %7d dgrams (%6d/s on average)  socket drops %6d (%6.3f%%)  %5.2f CPU-s  steal %4d ms\n' \
      "$side" "$(pace_text "$pace")" "after $phase" "$round_text" "$sent" \
      "$(awk -v n="$sent" -v t="$took" 'BEGIN {printf "%d", (t > 0 ? n / t : 0)}')" "$drops" \
      "$(percent "$drops" "$sent")" "$cpu" "$steal"
  done
  if side_wanted agent; then
    after=$(agent_packets)
    if ((after - before != agent_sent - agent_drops)); then
      void "pace $pace, after $phase$round_text: the agent counted $((after - before)) metrics; $agent_sent sent, $agent_drops dropped by its socket"
    fi
  fi
}

pace_text() { [[ $1 == 0 ]] && echo "max" || echo "$(($1 / 1000))k/s"; }
percent() { awk -v d="$1" -v n="$2" 'BEGIN {printf "%.3f", (n > 0 ? 100 * d / n : 0)}'; }

# check_kept <tag> <label>: what the null receiver and collectd counted,
# against what their sockets kept; then the sides stop.
check_kept() {
  local tag=$1 label=$2 got
  if side_wanted collectd; then
    got=0
    for _ in $(seq 1 60); do  # its counters reach the csv files at its next interval
      got=$(COLLECTD_DIR=$TMP/collectd.$tag collectd_counter_sum)
      [[ $got -ge ${KEPT[$tag,collectd]} ]] && break
      sleep 0.5
    done
    if [[ $got -lt ${KEPT[$tag,collectd]} ]]; then
      void "$label: collectd's counters add up to $got, its socket kept ${KEPT[$tag,collectd]}"
    fi
  fi
  local side
  for side in $SIDES; do
    stop_pid "${PID[$side]}"
    unset "PID[$side]"
  done
  if side_wanted null; then
    read -r got _ <"$TMP/null.$tag/null.out"
    if [[ ${got:-0} -ne ${KEPT[$tag,null]} ]]; then
      void "$label: the null receiver read ${got:-0} datagrams, its socket kept ${KEPT[$tag,null]}"
    fi
  fi
}

echo "at start: $(load_line); sides on ${SIDE_CPUS:-any processor}${SIDE_NICE:+ at nice $SIDE_NICE}," \
  "load on ${LOAD_CPUS:-any processor};" \
  "$BURSTS bursts of $BURST, $GAP_MS ms apart, default socket buffer ($(cat /proc/sys/net/core/rmem_default) bytes)"
start_test_receiver "$TMP"
RUN_PACES=()
round_text=""
for pace in $PACES; do
  RUN_PACES+=("$pace")
  for round in $(seq 1 "$ROUNDS"); do
    ((ROUNDS == 1)) || round_text=" #$round"
    tag=$pace.$round
    start_sides "$tag"
    sleep 1
    turns "$pace" start "$tag"
    sleep "$IDLE_SECONDS"
    turns "$pace" idle "$tag"
    check_kept "$tag" "pace $pace${round_text/ #/, round }"
  done
  if side_wanted null && ((DROPS[$pace,null,start] + DROPS[$pace,null,idle] > 0)); then
    echo "the null receiver dropped at $(pace_text "$pace"): the last pace"
    break
  fi
done

echo
runs="per run"
((ROUNDS == 1)) || runs="of the $ROUNDS rounds' runs, added up"
echo "=== summary ($(load_line)): socket drops (% of sent), CPU-s and the sides' processors' steal $runs ==="
printf '%-8s %-11s' pace run
for side in $SIDES; do printf ' %37s' "$side"; done
echo
for pace in "${RUN_PACES[@]}"; do
  for phase in start idle; do
    printf '%-8s %-11s' "$(pace_text "$pace")" "after $phase"
    for side in $SIDES; do
      k=$pace,$side,$phase
      printf ' %6d (%6.3f%%) %6.2f CPU-s %4d ms steal' "${DROPS[$k]}" "$(percent "${DROPS[$k]}" "${SENT[$k]}")" \
        "${CPU[$k]}" "${STEAL[$k]}"
    done
    echo
  done
done
if machine_busy; then
  echo
  echo "note: the machine is busy (load average above half its processors): drops come from scheduling delays"
  echo "      too; compare the sides of one run, and repeat on a quiet machine before trusting the figures"
fi
report_void || exit 2
for side in agent collectd null; do
  side_wanted "$side" || { echo; echo "targets: not judged (SIDES=$SIDES)"; exit 0; }
done
echo
echo "targets:"
MISSED=0
for pace in "${RUN_PACES[@]}"; do
  for phase in start idle; do
    a=${DROPS[$pace,agent,$phase]} n=${DROPS[$pace,null,$phase]} c=${DROPS[$pace,collectd,$phase]}
    allowed=$((n + SENT[$pace,agent,$phase] / 1000))
    what="$(pace_text "$pace") after $phase: agent drops $a"
    if ((a <= allowed)); then
      echo "  holds:  $what <= null receiver's $n + 0.1% ($allowed)"
    else
      echo "  MISSED: $what, wanted <= null receiver's $n + 0.1% ($allowed)"
      MISSED=1
    fi
    if ((a <= c)); then
      echo "  holds:  $what <= collectd's $c"
    else
      echo "  MISSED: $what, wanted <= collectd's $c"
      MISSED=1
    fi
  done
done
exit "$MISSED"
