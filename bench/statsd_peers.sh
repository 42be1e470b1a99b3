#!/usr/bin/env bash
# Statsd intake side by side with collectd's statsd plugin, under the same
# bounded loopback UDP load: 1 and 20 metrics per datagram, 10 tags each,
# 1,000 distinct names.
#
# For each peer and each shape it reports, at one fixed rate below
# saturation: CPU-seconds per million metrics and kernel receive-buffer
# drops (the RcvbufErrors delta of /proc/net/snmp, and the peer socket's own
# drop count from /proc/net/udp, which other traffic on the host cannot
# touch); then the highest rate of a doubling ladder with no drops; then the
# ratios.
#
#   bench/statsd_peers.sh [build-dir]        (default: build)
#
# Environment: FIXED_SECONDS (10), STEP_SECONDS (3), AGENT_PORT (18125),
# COLLECTD_PORT (18126), FIXED_RATE_1 (20000), FIXED_RATE_20 (5000)
# datagrams per second; the ladder starts at LADDER_START_1 (5000) and
# LADDER_START_20 (1000) and doubles LADDER_STEPS (8) times at most.
#
# The agent side is kelvane-statsd-sink: the statsd server with the real
# aggregator (flushing every 15 s into a serializer that drops payloads).
set -euo pipefail

BUILD=${1:-build}
SINK=$BUILD/bin/kelvane-statsd-sink
LOAD=$BUILD/bin/kelvane-statsd-load
for b in "$SINK" "$LOAD"; do
  [[ -x $b ]] || { echo "missing $b: cmake --build $BUILD --target kelvane-statsd-sink kelvane-statsd-load" >&2; exit 1; }
done
COLLECTD=${COLLECTD:-/usr/sbin/collectd}
[[ -x $COLLECTD ]] || { echo "missing $COLLECTD (Debian collectd-core)" >&2; exit 1; }

FIXED_SECONDS=${FIXED_SECONDS:-10}
STEP_SECONDS=${STEP_SECONDS:-3}
AGENT_PORT=${AGENT_PORT:-18125}
COLLECTD_PORT=${COLLECTD_PORT:-18126}
FIXED_RATE_1=${FIXED_RATE_1:-20000}
FIXED_RATE_20=${FIXED_RATE_20:-5000}
LADDER_START_1=${LADDER_START_1:-5000}
LADDER_START_20=${LADDER_START_20:-1000}
LADDER_STEPS=${LADDER_STEPS:-8}
HZ=$(getconf CLK_TCK)

TMP=$(mktemp -d)
PEER_PID=""
cleanup() {
  if [[ -n $PEER_PID ]]; then kill "$PEER_PID" 2>/dev/null || true; wait "$PEER_PID" 2>/dev/null || true; fi
  rm -rf "$TMP"
}
trap cleanup EXIT

cpu_ticks() { awk '{print $14 + $15}' "/proc/$1/stat"; }
rcvbuf_errors() { awk '/^Udp:/ {v = $6} END {print v}' /proc/net/snmp; }
# Drops of the UDP socket bound to 127.0.0.1:<port>.
sock_drops() {
  local hex
  hex=$(printf '%04X' "$1")
  awk -v p="0100007F:$hex" '$2 == p {print $NF; found = 1} END {if (!found) print 0}' /proc/net/udp
}
wait_bound() {
  local hex i
  hex=$(printf '%04X' "$1")
  for i in $(seq 1 100); do
    if awk -v p="0100007F:$hex" '$2 == p {f = 1} END {exit !f}' /proc/net/udp; then return 0; fi
    sleep 0.1
  done
  echo "nothing bound on 127.0.0.1:$1" >&2
  return 1
}

start_agent() {
  "$SINK" --port "$AGENT_PORT" >"$TMP/sink.out" 2>"$TMP/sink.err" &
  PEER_PID=$!
  PORT=$AGENT_PORT
  wait_bound "$PORT"
}

start_collectd() {
  cat >"$TMP/collectd.conf" <<EOF
Hostname "bench"
FQDNLookup false
BaseDir "$TMP"
PIDFile "$TMP/collectd.pid"
PluginDir "/usr/lib/collectd"
TypesDB "/usr/share/collectd/types.db"
Interval 10
LoadPlugin logfile
<Plugin logfile>
  LogLevel "warning"
  File "$TMP/collectd.log"
</Plugin>
LoadPlugin statsd
<Plugin statsd>
  Host "127.0.0.1"
  Port "$COLLECTD_PORT"
</Plugin>
EOF
  "$COLLECTD" -f -C "$TMP/collectd.conf" >"$TMP/collectd.out" 2>&1 &
  PEER_PID=$!
  PORT=$COLLECTD_PORT
  wait_bound "$PORT"
}

stop_peer() {
  kill "$PEER_PID" 2>/dev/null || true
  wait "$PEER_PID" 2>/dev/null || true
  PEER_PID=""
}

# run <rate> <per> <seconds>: prints "sent metrics cpu_seconds snmp_drops sock_drops"
run() {
  local c0 c1 s0 s1 d0 d1 out sent
  c0=$(cpu_ticks "$PEER_PID"); s0=$(rcvbuf_errors); d0=$(sock_drops "$PORT")
  out=$("$LOAD" --port "$PORT" --rate "$1" --per "$2" --seconds "$3" --names 1000 --tags 10)
  sleep 0.5  # let the peer finish what is queued
  c1=$(cpu_ticks "$PEER_PID"); s1=$(rcvbuf_errors); d1=$(sock_drops "$PORT")
  sent=${out%% *}
  echo "$sent $((sent * $2)) $(awk -v t=$((c1 - c0)) -v hz="$HZ" 'BEGIN {printf "%.2f", t / hz}') $((s1 - s0)) $((d1 - d0))"
}

declare -A CPM DROPS MAXRATE
for peer in agent collectd; do
  for per in 1 20; do
    if [[ $peer == agent ]]; then start_agent; else start_collectd; fi
    sleep 1
    fixed=$FIXED_RATE_1
    [[ $per == 20 ]] && fixed=$FIXED_RATE_20
    read -r sent metrics cpu snmp sock < <(run "$fixed" "$per" "$FIXED_SECONDS")
    cpm=$(awk -v c="$cpu" -v m="$metrics" 'BEGIN {printf "%.3f", (m > 0 ? c / (m / 1e6) : 0)}')
    CPM[$peer,$per]=$cpm
    DROPS[$peer,$per]=$sock
    printf '%-8s %2d/dgram fixed %6d dgram/s: %8d dgrams %9d metrics  %6.2f CPU-s  %s CPU-s per million  drops: socket %d, RcvbufErrors %d\n' \
      "$peer" "$per" "$fixed" "$sent" "$metrics" "$cpu" "$cpm" "$sock" "$snmp"
    best=0
    rate=$LADDER_START_1
    [[ $per == 20 ]] && rate=$LADDER_START_20
    for _ in $(seq 1 "$LADDER_STEPS"); do
      read -r sent metrics cpu snmp sock < <(run "$rate" "$per" "$STEP_SECONDS")
      achieved=$(awk -v s="$sent" -v t="$STEP_SECONDS" 'BEGIN {printf "%d", s / t}')
      printf '%-8s %2d/dgram ladder %7d dgram/s (sent %7d/s): drops socket %d, RcvbufErrors %d, %.2f CPU-s\n' \
        "$peer" "$per" "$rate" "$achieved" "$sock" "$snmp" "$cpu"
      if [[ $sock -gt 0 ]]; then break; fi
      best=$achieved
      rate=$((rate * 2))
    done
    MAXRATE[$peer,$per]=$best
    stop_peer
  done
done

echo
echo "=== summary (load average: $(cut -d' ' -f1-3 /proc/loadavg), $(nproc) processors) ==="
for per in 1 20; do
  a=${CPM[agent,$per]}; c=${CPM[collectd,$per]}
  ratio=$(awk -v a="$a" -v c="$c" 'BEGIN {printf "%.2f", (a > 0 ? c / a : 0)}')
  printf '%2d metrics/datagram: CPU-s per million metrics agent %s, collectd %s -> agent does %sx the metrics per CPU-second\n' \
    "$per" "$a" "$c" "$ratio"
  printf '                    drops at the fixed rate: agent %d, collectd %d; highest rate without drops (dgram/s): agent %d, collectd %d\n' \
    "${DROPS[agent,$per]}" "${DROPS[collectd,$per]}" "${MAXRATE[agent,$per]}" "${MAXRATE[collectd,$per]}"
  for peer in agent collectd; do
    if [[ ${DROPS[$peer,$per]} -gt 0 ]]; then
      # A peer that drops is saturated: it spends a whole core on part of
      # the load, so its figure per million metrics sent reads too low.
      printf '                    note: %s drops at the fixed rate, which is above its saturation on this machine; its CPU-s per million understates its cost: set FIXED_RATE_%d below its highest drop-free rate\n' \
        "$peer" "$per"
    fi
  done
done
