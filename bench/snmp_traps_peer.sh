#!/usr/bin/env bash
# SNMP traps received by the real agent side by side with snmptrapd on equal
# work: TRAPS SNMPv2c traps (community "public", about 200 bytes with six
# variables, each with its sequence number) sent over loopback UDP at RATE
# per second, by bench/snmp_traps_peer.py.
#
#   bench/snmp_traps_peer.sh [build-dir]        (default: build)
#
# The agent is `agent run -c <dir>` with a generated kelvane.yaml:
# snmp_traps_enabled and logs_enabled, the traps server on 127.0.0.1, every
# trap a JSON log posted over HTTP to the local test receiver
# (tools/test_receiver.py, "/api/v2/logs"), which the script reads back.
# snmptrapd is `snmptrapd -f -C -c <conf>` with `authCommunity log public`,
# no MIBs, no name look-ups, every trap a line of its log file (-Lf); its
# service is never touched.
#
# Each round starts a fresh process of each side in turn (never both at
# once), waits until it listens, sends the traps and waits until every
# trap has arrived (at the receiver, or in the log file) or nothing new came
# for IDLE seconds. The cost is the utime+stime delta of the whole process
# (every thread, idle work included) from just before the first trap is
# sent to that moment, from /proc/<pid>/stat. Losses are reported: traps
# sent but not delivered, the agent's "snmp_traps" "Packets" count, and the
# datagrams the kernel dropped for a full receive buffer (Udp
# RcvbufErrors of /proc/net/snmp, machine-wide) during the round.
#
# Targets (on the median of the rounds): the agent's CPU per trap at most
# snmptrapd's, and at least 50,000 traps per CPU-second. Printed as "holds"
# or "MISSED" (exit status 1 when missed); exit status 2 ("VOID") when the
# agent lost traps in any round. snmptrapd, one thread, may not keep up
# with RATE: the datagrams the kernel drops for it are reported, and its
# figure is its CPU over the traps it handled (a dropped one costs it
# nothing).
#
# Environment: TRAPS (100000), RATE (20000), ROUNDS (3), IDLE (10 s),
# SIDE_CPUS (a taskset list: each side runs on those cores alone),
# HELPER_CPUS (a taskset list for the sender and the counter), SNMPTRAPD
# (/usr/sbin/snmptrapd), PERF_DATA (a file: the agent's first round is
# recorded there with `perf record $PERF_ARGS`, default "-e cpu-clock -g"),
# KEEP_TMP (set: the work directory is kept and named at exit).
set -euo pipefail
# shellcheck source=bench/peers_lib.sh
source "$(dirname "$0")/peers_lib.sh"

BUILD=${1:-build}
source "$(dirname "${BASH_SOURCE[0]}")/build_info.sh"
print_build_info "$BUILD"
ROOT=$(cd "$(dirname "$0")/.." && pwd)
AGENT=$BUILD/bin/agent
HELPER=$ROOT/bench/snmp_traps_peer.py
[[ -x $AGENT ]] || { echo "missing $AGENT: ninja -C $BUILD agent" >&2; exit 1; }
SNMPTRAPD=${SNMPTRAPD:-/usr/sbin/snmptrapd}
[[ -x $SNMPTRAPD ]] || { echo "missing $SNMPTRAPD (Debian snmptrapd)" >&2; exit 1; }

TRAPS=${TRAPS:-100000}
RATE=${RATE:-20000}
ROUNDS=${ROUNDS:-3}
IDLE=${IDLE:-10}
SIDE_PIN=()
[[ -n ${SIDE_CPUS:-} ]] && SIDE_PIN=(taskset -c "$SIDE_CPUS")
HELPER_PIN=()
[[ -n ${HELPER_CPUS:-} ]] && HELPER_PIN=(taskset -c "$HELPER_CPUS")

TMP=$(mktemp -d)
PEER_PID=""
RX_PID=""
cleanup() {
  stop_pid "$PEER_PID"
  stop_pid "$RX_PID"
  [[ -n ${KEEP_TMP:-} ]] && echo "kept $TMP" >&2 || rm -rf "$TMP"
}
trap cleanup EXIT
trap 'exit 130' INT TERM HUP PIPE

LOSSES=()
# Machine-wide UDP datagrams dropped for a full receive buffer.
rcvbuf_errors() {
  awk '/^Udp:/ {if (!h) {for (i = 1; i <= NF; i++) c[$i] = i; h = 1} else print $c["RcvbufErrors"]}' /proc/net/snmp
}

# True once process $PEER_PID has a UDP socket bound to $PORT.
listening() {
  local hex inode fd
  hex=$(printf '%04X' "$PORT")
  inode=$(awk -v p=":$hex" '$2 ~ p"$" {print $10; exit}' /proc/net/udp)
  [[ -n $inode ]] || return 1
  for fd in /proc/"$PEER_PID"/fd/*; do
    [[ $(readlink "$fd" 2>/dev/null) == "socket:[$inode]" ]] && return 0
  done
  return 1
}

start_agent() {
  local dir=$1
  mkdir -p "$dir/conf" "$dir/run" "$dir/services"
  cat >"$dir/conf/kelvane.yaml" <<CONF
hostname: bench
kel_url: http://127.0.0.1:$RX_PORT
# Quoted: unquoted, YAML reads this key as the number 0.
api_key: "00000000000000000000000000000000"
log_level: info
disable_file_logging: true
log_to_console: true
run_path: $dir/run
confd_path: $dir/conf.d
expvar_port: "$EXPVAR_PORT"
cmd_port: $(free_tcp_port)
zepstatsd_port: $(free_udp_port)
cloud_provider_metadata: []
apm_config:
  enabled: false
logs_enabled: true
logs_config:
  logs_zr_url: 127.0.0.1:$RX_PORT
  logs_no_ssl: true
  run_path: $dir/run
snmp_traps_enabled: true
snmp_traps_config:
  port: $PORT
  bind_host: 127.0.0.1
  community_strings: [public]
CONF
  env -u NOTIFY_SOCKET -u INVOCATION_ID KELVANE_SERVICE_ROOT="$dir/services" \
    "${SIDE_PIN[@]}" "$AGENT" run -c "$dir/conf" >"$dir/side.out" 2>&1 &
  PEER_PID=$!
}

start_snmptrapd() {
  local dir=$1
  mkdir -p "$dir/persist"
  # The receive buffer the agent asks for too (the kernel caps both alike).
  printf 'authCommunity log public\n[snmp] serverRecvBuf 4194304\n' >"$dir/snmptrapd.conf"
  : >"$dir/traps.log"
  env SNMP_PERSISTENT_DIR="$dir/persist" MIBS="" "${SIDE_PIN[@]}" "$SNMPTRAPD" -f -C -c "$dir/snmptrapd.conf" \
    -Lf "$dir/traps.log" -p "$dir/snmptrapd.pid" -n -m "" -F '%B %v\n' "udp:127.0.0.1:$PORT" >"$dir/side.out" 2>&1 &
  PEER_PID=$!
}

agent_packets() {
  curl -s "http://127.0.0.1:$EXPVAR_PORT/debug/vars" |
    python3 -c 'import json, sys; print(json.load(sys.stdin).get("snmp_traps", {}).get("Packets", "?"))' 2>/dev/null ||
    echo "?"
}

declare -A TPS CPU DELIVERED
# measure <side> <round>
measure() {
  local side=$1 round=$2 dir=$TMP/$1.$2 c0 c1 t0 t1 r0 r1 distinct dupes sent_s packets=""
  mkdir -p "$dir"
  PORT=$(free_udp_port)
  EXPVAR_PORT=$(free_tcp_port)
  case $side in
    agent)
      curl -s -X POST "http://127.0.0.1:$RX_PORT/_receiver/reset" >/dev/null
      start_agent "$dir"
      wait_for 60 "the agent's logs pipeline" grep -q "logs-agent started" "$dir/side.out" ||
        { cat "$dir/side.out" >&2; exit 1; }
      ;;
    snmptrapd) start_snmptrapd "$dir" ;;
  esac
  wait_for 60 "$side to listen on udp port $PORT" listening || { cat "$dir/side.out" >&2; exit 1; }
  local perf_pid=""
  if [[ -n ${PERF_DATA:-} && $side == agent && $round == 1 ]]; then
    # shellcheck disable=SC2086
    perf record ${PERF_ARGS:--e cpu-clock -g} -o "$PERF_DATA" -p "$PEER_PID" >"$dir/perf.out" 2>&1 &
    perf_pid=$!
  fi
  r0=$(rcvbuf_errors)
  c0=$(cpu_ticks "$PEER_PID")
  t0=$(date +%s.%N)
  "${HELPER_PIN[@]}" python3 "$HELPER" send "$DATAGRAMS" "$PORT" "$RATE" >"$dir/sent"
  case $side in
    agent)
      read -r distinct dupes <<<"$("${HELPER_PIN[@]}" python3 "$HELPER" agent-count "$RX_PORT" "$TRAPS" "$IDLE")"
      ;;
    snmptrapd)
      read -r distinct dupes <<<"$("${HELPER_PIN[@]}" python3 "$HELPER" file-count "$dir/traps.log" "$TRAPS" "$IDLE")"
      ;;
  esac
  c1=$(cpu_ticks "$PEER_PID")
  t1=$(date +%s.%N)
  r1=$(rcvbuf_errors)
  if [[ -n $perf_pid ]]; then
    kill -INT "$perf_pid" 2>/dev/null || true
    wait "$perf_pid" 2>/dev/null || true
  fi
  [[ $side == agent ]] && packets=", agent Packets $(agent_packets)"
  stop_pid "$PEER_PID"
  PEER_PID=""
  sent_s=$(cat "$dir/sent")
  local cpu
  cpu=$(ticks_to_seconds $((c1 - c0)))
  CPU[$side,$round]=$cpu
  DELIVERED[$side,$round]=$distinct
  TPS[$side,$round]=$(awk -v n="$distinct" -v c="$cpu" 'BEGIN {printf "%d", (c > 0 ? n / c : 0)}')
  printf 'round %d %-9s %6d of %d traps delivered (%d again) in %5.1f s (sent in %s s): %5.2f CPU-s, %5.1f us per trap, %7d traps per CPU-second; lost %d (kernel receive-buffer drops %d%s)\n' \
    "$round" "$side" "$distinct" "$TRAPS" "$dupes" "$(awk -v a="$t0" -v b="$t1" 'BEGIN {print b - a}')" "$sent_s" \
    "$cpu" "$(awk -v c="$cpu" -v n="$distinct" 'BEGIN {printf "%.1f", (n > 0 ? c * 1e6 / n : 0)}')" \
    "${TPS[$side,$round]}" $((TRAPS - distinct)) $((r1 - r0)) "$packets"
  if [[ $distinct -lt $TRAPS ]]; then
    if [[ $side == agent ]]; then
      void "round $round: the agent delivered $distinct of $TRAPS traps"
    else
      # Datagrams the kernel dropped never cost snmptrapd anything: its
      # figure is its CPU over the traps it handled.
      LOSSES+=("round $round: snmptrapd handled $distinct of $TRAPS traps (the rest dropped by the kernel)")
    fi
  fi
  return 0
}

ratio() { awk -v a="$1" -v b="$2" 'BEGIN {printf "%.2f", (b > 0 ? a / b : 0)}'; }
median() { printf '%s\n' "$@" | sort -g | awk '{v[NR] = $1} END {print (NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2)}'; }

echo "at start: $(load_line)," \
  "sides on cores ${SIDE_CPUS:-any}, sender and counter on ${HELPER_CPUS:-any}"
DATAGRAMS=$TMP/traps.bin
python3 "$HELPER" build "$DATAGRAMS" "$TRAPS"
start_test_receiver "$TMP"
RATIOS=()
AGENT_TPS=()
for round in $(seq 1 "$ROUNDS"); do
  measure agent "$round"
  measure snmptrapd "$round"
  RATIOS+=("$(ratio "${TPS[agent,$round]}" "${TPS[snmptrapd,$round]}")")
  AGENT_TPS+=("${TPS[agent,$round]}")
done

echo
echo "=== summary ($(load_line)) ==="
for round in $(seq 1 "$ROUNDS"); do
  printf 'round %d: agent %7d, snmptrapd %7d traps per CPU-second: agent %sx snmptrapd\n' "$round" \
    "${TPS[agent,$round]}" "${TPS[snmptrapd,$round]}" "${RATIOS[$((round - 1))]}"
done
MEDIAN=$(median "${RATIOS[@]}")
MEDIAN_TPS=$(median "${AGENT_TPS[@]}")
MEDIAN_TPS=${MEDIAN_TPS%.*}
echo "median ratio: ${MEDIAN}x; agent median: $MEDIAN_TPS traps per CPU-second"
if machine_busy; then
  echo
  echo "note: the machine is busy (load average above half its processors): compare the ratios of one run,"
  echo "      not the absolute figures"
fi
if [[ ${#LOSSES[@]} -gt 0 ]]; then
  echo
  echo "losses of the peer:"
  printf '  %s\n' "${LOSSES[@]}"
fi
if [[ ${#VOID[@]} -gt 0 ]]; then
  echo
  echo "VOID COMPARISON: the figures above do not compare equal work:"
  printf '  %s\n' "${VOID[@]}"
  exit 2
fi
echo
echo "targets:"
missed=0
echo "  holds:  the agent lost no trap"
if awk -v v="$MEDIAN" 'BEGIN {exit !(v >= 1)}'; then
  echo "  holds:  agent CPU per trap at most snmptrapd's (agent ${MEDIAN}x snmptrapd's traps per CPU-second)"
else
  echo "  MISSED: agent CPU per trap at most snmptrapd's (agent ${MEDIAN}x snmptrapd's traps per CPU-second)"
  missed=1
fi
if [[ $MEDIAN_TPS -ge 50000 ]]; then
  echo "  holds:  agent at least 50000 traps per CPU-second ($MEDIAN_TPS)"
else
  echo "  MISSED: agent at least 50000 traps per CPU-second ($MEDIAN_TPS)"
  missed=1
fi
exit $missed
