#!/usr/bin/env bash
# File tailing to raw TCP by the real agent side by side with rsyslog (imfile
# and omfwd) on equal work: each side follows a file that grows by LINES
# lines of 108 bytes and forwards every line over TCP to a loopback line
# counter (bench/logs_line_counter.py).
#
#   bench/logs_peers.sh [build-dir]        (default: build)
#
# The agent is `agent run -c <dir>` with a generated kelvane.yaml:
# logs_enabled, a conf.d file source, logs_config.use_tcp,
# dev_mode_use_proto false, logs_no_ssl, logs_zr_url at the line counter,
# kel_url at the local test receiver (tools/test_receiver.py), file logging
# off. rsyslog is `rsyslogd -n -f <conf>` with its own configuration, work
# directory and pid file (no system daemon is touched): imfile on the file,
# omfwd over TCP to the line counter.
#
# Each round starts a fresh process of each side (in turn, never both at
# once), waits until it holds the file open, appends the lines (in blocks
# of BLOCK_LINES, as a busy application would) and waits until the counter
# has every line. The cost is the utime+stime delta of the whole process
# (every thread, idle work included) from just before the first line is
# written to the moment the last line arrived, from /proc/<pid>/stat; the
# resident memory (VmRSS) is taken at that moment too.
#
# The comparison is refused (exit status 2, "VOID") when a side delivered
# fewer distinct lines than were written, in any round. The target (agent
# at least 2x rsyslog's lines per CPU-second, on the median of the rounds)
# is printed as "holds" or "MISSED" (exit status 1 when missed).
#
# Environment: LINES (600000), BLOCK_LINES (1000), ROUNDS (3),
# SIDE_CPUS (a taskset list, e.g. 4-5: each side runs on those cores alone),
# HELPER_CPUS (a taskset list for the writer and the line counter),
# DELIVERY_TIMEOUT (180 s), RSYSLOGD (/usr/sbin/rsyslogd), PERF_DATA (a
# file: the agent's first round is recorded there with `perf record
# $PERF_ARGS`, default "-e cpu-clock -g", e.g. "-e cpu-clock --call-graph dwarf";
# SWITCHES (set: each side's threads' context switches are printed at the
# end of each round);
# the profile's own cost counts in that round's figure), KEEP_TMP (set: the
# work directory, with each side's output and the counter's samples of
# lines without a sequence number, is kept and named at exit).
#
# AGENT (the agent binary to measure; unset: <build-dir>/bin/agent),
# RSYSLOG_SIDE=0 (the agent alone: no rsyslog rounds, no ratio judged).
#
# The counter also counts lines without a sequence number ("other"): the
# agent's intake probe (an HTTP request at start) arrives there as such.
set -euo pipefail
# shellcheck source=bench/peers_lib.sh
source "$(dirname "$0")/peers_lib.sh"

BUILD=${1:-build}
source "$(dirname "${BASH_SOURCE[0]}")/build_info.sh"
print_build_info "$BUILD"
ROOT=$(cd "$(dirname "$0")/.." && pwd)
AGENT=${AGENT:-$BUILD/bin/agent}
COUNTER=$ROOT/bench/logs_line_counter.py
[[ -x $AGENT ]] || { echo "missing $AGENT: ninja -C $BUILD agent" >&2; exit 1; }
RSYSLOG_SIDE=${RSYSLOG_SIDE:-1}
RSYSLOGD=${RSYSLOGD:-/usr/sbin/rsyslogd}
[[ $RSYSLOG_SIDE == 0 || -x $RSYSLOGD ]] || { echo "missing $RSYSLOGD (Debian rsyslog)" >&2; exit 1; }

LINES=${LINES:-600000}
BLOCK_LINES=${BLOCK_LINES:-1000}
ROUNDS=${ROUNDS:-3}
DELIVERY_TIMEOUT=${DELIVERY_TIMEOUT:-180}
LINE_BYTES=108
SIDE_PIN=()
[[ -n ${SIDE_CPUS:-} ]] && SIDE_PIN=(taskset -c "$SIDE_CPUS")
HELPER_PIN=()
[[ -n ${HELPER_CPUS:-} ]] && HELPER_PIN=(taskset -c "$HELPER_CPUS")

TMP=$(mktemp -d)
PEER_PID=""
RX_PID=""
COUNTER_PID=""
cleanup() {
  stop_pid "$PEER_PID"
  stop_pid "$COUNTER_PID"
  stop_pid "$RX_PID"
  [[ -n ${KEEP_TMP:-} ]] && echo "kept $TMP" >&2 || rm -rf "$TMP"
}
trap cleanup EXIT
trap 'exit 130' INT TERM HUP PIPE

# A fresh counter per run: sets COUNTER_PORT and STATE.
start_counter() {
  local dir=$1
  STATE=$dir/counter.state
  rm -f "$dir/counter.port" "$STATE"
  "${HELPER_PIN[@]}" python3 "$COUNTER" --port-file "$dir/counter.port" --state-file "$STATE" --max-seq "$LINES" \
    >"$dir/counter.out" 2>&1 &
  COUNTER_PID=$!
  wait_for 10 "the line counter" test -s "$dir/counter.port" || { cat "$dir/counter.out" >&2; exit 1; }
  COUNTER_PORT=$(cat "$dir/counter.port")
}

# The counter's figures: distinct, duplicates, other lines, bytes.
counter_state() { cat "$STATE" 2>/dev/null || echo "0 0 0 0"; }
delivered_all() {
  local distinct
  read -r distinct _ <<<"$(counter_state)"
  [[ $distinct -ge $LINES ]]
}

# True once process $PEER_PID holds $LOGFILE open.
holds_file() {
  local fd
  for fd in /proc/"$PEER_PID"/fd/*; do
    [[ $(readlink "$fd" 2>/dev/null) == "$LOGFILE" ]] && return 0
  done
  return 1
}

start_agent() {
  local dir=$1
  mkdir -p "$dir/conf.d/bench.d"
  write_agent_config "$dir" <<EOF
confd_path: $dir/conf.d
zepstatsd_port: $(free_udp_port)
logs_enabled: true
logs_config:
  use_tcp: true
  dev_mode_use_proto: false
  logs_no_ssl: true
  logs_zr_url: 127.0.0.1:$COUNTER_PORT
  run_path: $dir/run
EOF
  cat >"$dir/conf.d/bench.d/conf.yaml" <<EOF
logs:
  - type: file
    path: $LOGFILE
    service: bench
    source: bench
    start_position: beginning
EOF
  start_agent_in "$dir" "$dir/side.out" "${SIDE_PIN[@]}"
}

start_rsyslog() {
  local dir=$1
  mkdir -p "$dir/work"
  cat >"$dir/rsyslog.conf" <<EOF
global(workDirectory="$dir/work")
module(load="imfile")
input(type="imfile" File="$LOGFILE" Tag="bench:" Facility="local0" Severity="info")
action(type="omfwd" Target="127.0.0.1" Port="$COUNTER_PORT" Protocol="tcp")
EOF
  "${SIDE_PIN[@]}" "$RSYSLOGD" -n -f "$dir/rsyslog.conf" -i "$dir/rsyslogd.pid" >"$dir/side.out" 2>&1 &
  PEER_PID=$!
}

# Appends the lines: 108 bytes each, the line feed included, with a
# sequence number the counter checks off.
write_lines() {
  "${HELPER_PIN[@]}" python3 - "$LOGFILE" "$LINES" "$BLOCK_LINES" "$LINE_BYTES" <<'EOF'
import os, sys
path, n, block, width = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), int(sys.argv[4])
fd = os.open(path, os.O_WRONLY | os.O_APPEND)
for start in range(1, n + 1, block):
    out = []
    for i in range(start, min(start + block, n + 1)):
        head = f"2026-12-18T12:00:00.{i % 1000:03d}Z INFO worker-{i % 16:02d} request done seq={i} "
        out.append(head + "x" * (width - 1 - len(head)) + "\n")
    os.write(fd, "".join(out).encode())
os.close(fd)
EOF
}

# The voluntary and involuntary context switches of each thread of a
# process since it started, busiest first.
thread_switches() {
  local t
  for t in /proc/"$1"/task/*; do
    awk -v name="$(cat "$t/comm" 2>/dev/null) ${t##*/}" '
      /^voluntary_ctxt_switches/ {v = $2}
      /^nonvoluntary_ctxt_switches/ {n = $2}
      END {if (v + n > 0) printf "  switches %8d voluntary %8d involuntary  %s\n", v, n, name}' "$t/status" 2>/dev/null
  done | sort -k2,2nr
}

declare -A LPS DELIVERED CPU
# measure <side> <round>
measure() {
  local side=$1 round=$2 dir=$TMP/$1.$2 c0 c1 t0 t1 distinct dupes others rss
  mkdir -p "$dir"
  LOGFILE=$dir/app.log
  : >"$LOGFILE"
  start_counter "$dir"
  case $side in
    agent) start_agent "$dir" ;;
    rsyslog) start_rsyslog "$dir" ;;
  esac
  wait_for 60 "$side to open the file" holds_file || { cat "$dir/side.out" >&2; exit 1; }
  local perf_pid=""
  if [[ -n ${PERF_DATA:-} && $side == agent && $round == 1 ]]; then
    # shellcheck disable=SC2086
    perf record ${PERF_ARGS:--e cpu-clock -g} -o "$PERF_DATA" -p "$PEER_PID" >"$dir/perf.out" 2>&1 &
    perf_pid=$!
  fi
  c0=$(cpu_ticks "$PEER_PID")
  t0=$(date +%s.%N)
  write_lines
  wait_for "$DELIVERY_TIMEOUT" "$side to deliver $LINES lines" delivered_all || true
  c1=$(cpu_ticks "$PEER_PID")
  t1=$(date +%s.%N)
  rss=$(rss_kib "$PEER_PID")
  if [[ -n $perf_pid ]]; then
    kill -INT "$perf_pid" 2>/dev/null || true
    wait "$perf_pid" 2>/dev/null || true
  fi
  read -r distinct dupes others _ <<<"$(counter_state)"
  [[ -n ${SWITCHES:-} ]] && thread_switches "$PEER_PID" >&2
  stop_pid "$PEER_PID"
  PEER_PID=""
  stop_pid "$COUNTER_PID"
  COUNTER_PID=""
  local cpu
  cpu=$(ticks_to_seconds $((c1 - c0)))
  CPU[$side,$round]=$cpu
  DELIVERED[$side,$round]=$distinct
  LPS[$side,$round]=$(awk -v n="$distinct" -v c="$cpu" 'BEGIN {printf "%d", (c > 0 ? n / c : 0)}')
  printf 'round %d %-8s %7d of %d lines delivered (%d again, %d other) in %5.1f s: %6.2f CPU-s, %8d lines per CPU-second, RSS %d MiB\n' \
    "$round" "$side" "$distinct" "$LINES" "$dupes" "$others" "$(awk -v a="$t0" -v b="$t1" 'BEGIN {print b - a}')" \
    "$cpu" "${LPS[$side,$round]}" $((rss / 1024))
  [[ $distinct -lt $LINES ]] && void "round $round: $side delivered $distinct of $LINES lines"
  return 0
}

ratio() { awk -v a="$1" -v b="$2" 'BEGIN {printf "%.2f", (b > 0 ? a / b : 0)}'; }
median() { printf '%s\n' "$@" | sort -g | awk '{v[NR] = $1} END {print (NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2)}'; }

echo "at start: $(load_line)," \
  "sides on cores ${SIDE_CPUS:-any}, writer and counter on ${HELPER_CPUS:-any}"
start_test_receiver "$TMP"
RATIOS=()
for round in $(seq 1 "$ROUNDS"); do
  measure agent "$round"
  [[ $RSYSLOG_SIDE == 0 ]] && continue
  measure rsyslog "$round"
  RATIOS+=("$(ratio "${LPS[agent,$round]}" "${LPS[rsyslog,$round]}")")
done

if [[ $RSYSLOG_SIDE == 0 ]]; then
  report_void || exit 2
  echo "the agent alone (RSYSLOG_SIDE=0): no ratio judged"
  exit 0
fi
echo
echo "=== summary ($(load_line)) ==="
for round in $(seq 1 "$ROUNDS"); do
  printf 'round %d: agent %8d, rsyslog %8d lines per CPU-second: agent %sx rsyslog\n' "$round" \
    "${LPS[agent,$round]}" "${LPS[rsyslog,$round]}" "${RATIOS[$((round - 1))]}"
done
MEDIAN=$(median "${RATIOS[@]}")
echo "median ratio: ${MEDIAN}x"
if machine_busy; then
  echo
  echo "note: the machine is busy (load average above half its processors): compare the ratios of one run,"
  echo "      not the absolute figures"
fi
report_void || exit 2
echo
echo "target:"
if awk -v v="$MEDIAN" 'BEGIN {exit !(v >= 2)}'; then
  printf '  holds:  agent vs rsyslog lines per CPU-second (%s >= 2)\n' "$MEDIAN"
  exit 0
fi
printf '  MISSED: agent vs rsyslog lines per CPU-second (%s, wanted >= 2)\n' "$MEDIAN"
exit 1
