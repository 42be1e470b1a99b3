#!/usr/bin/env bash
# A container's stdout collected by the real agent side by side with the
# engine's own client, on equal work: a busybox container on a private
# Docker engine writes LINES lines of 100 bytes ("seq=<n> " and padding) as
# fast as `cat` gives them, and
#  - "agent": `agent run` in stream mode (logs_config.docker_container_use_file
#    false, container_collect_all) forwards every line over TCP to a loopback
#    line counter (bench/logs_line_counter.py);
#  - "cli": `docker logs -f <c> > /dev/null` follows the same kind of container;
#  - "agent-file": the agent in file mode (the container's json-file log),
#    reported beside them.
#
#   bench/docker_logs_peers.sh [build-dir]        (default: build; needs root and dockerd)
#
# Each round starts a fresh engine-side container and a fresh process of
# each side (in turn, never two at once). The agent is up before the
# container starts; the client is started right after it. The cost is the
# utime+stime delta of the whole process (every thread) from the container's
# start until the last line arrived (the counter has every sequence number;
# for the client, /proc/<pid>/io shows every byte written), from
# /proc/<pid>/stat.
#
# The comparison is refused (exit status 2, "VOID") when a side delivered
# fewer distinct lines than were written, or a line twice, in any round.
# The target (agent at least 2x the client's lines per CPU-second, median
# of the rounds) is printed as "holds" or "MISSED" (exit status 1).
#
# Environment: LINES (600000), ROUNDS (3), DELIVERY_TIMEOUT (180 s),
# SIDE_CPUS / HELPER_CPUS (taskset lists), KEEP_TMP (keep the work folder),
# PERF_DATA (a file: the agent's first stream-mode round is recorded there
# with `perf record $PERF_ARGS`, default "-e cpu-clock -g").
set -euo pipefail
# shellcheck source=bench/peers_lib.sh
source "$(dirname "$0")/peers_lib.sh"

BUILD=${1:-build}
source "$(dirname "${BASH_SOURCE[0]}")/build_info.sh"
print_build_info "$BUILD"
ROOT=$(cd "$(dirname "$0")/.." && pwd)
AGENT=$BUILD/bin/agent
COUNTER=$ROOT/bench/logs_line_counter.py
[[ -x $AGENT ]] || { echo "missing $AGENT: ninja -C $BUILD agent" >&2; exit 1; }
[[ $(id -u) == 0 ]] || { echo "a private Docker engine needs root" >&2; exit 1; }
command -v dockerd >/dev/null || { echo "missing dockerd (Debian docker.io)" >&2; exit 1; }

LINES=${LINES:-600000}
ROUNDS=${ROUNDS:-3}
DELIVERY_TIMEOUT=${DELIVERY_TIMEOUT:-180}
LINE_BYTES=100
SIDE_PIN=()
[[ -n ${SIDE_CPUS:-} ]] && SIDE_PIN=(taskset -c "$SIDE_CPUS")
HELPER_PIN=()
[[ -n ${HELPER_CPUS:-} ]] && HELPER_PIN=(taskset -c "$HELPER_CPUS")

TMP=$(mktemp -d /tmp/kdl.XXXX)
ENGINE=$TMP/e
DOCKER=(docker -H "unix://$ENGINE/docker.sock")
PEER_PID=""
COUNTER_PID=""
DOCKERD_PID=""
RX_PID=""
cleanup() {
  stop_pid "$PEER_PID"
  stop_pid "$COUNTER_PID"
  stop_pid "$RX_PID"
  if [[ -n $DOCKERD_PID ]]; then
    "${DOCKER[@]}" rm -f $("${DOCKER[@]}" ps -aq 2>/dev/null) >/dev/null 2>&1 || true
    stop_pid "$DOCKERD_PID"
  fi
  grep -o "$TMP[^ ]*" /proc/mounts 2>/dev/null | sort -r | xargs -r -n1 umount 2>/dev/null || true
  [[ -n ${KEEP_TMP:-} ]] && echo "kept $TMP" >&2 || rm -rf "$TMP"
}
trap cleanup EXIT
trap 'exit 130' INT TERM HUP PIPE

start_engine() {
  mkdir -p "$ENGINE"
  dockerd --bridge=none --iptables=false --ip6tables=false --data-root "$ENGINE/data" --exec-root "$ENGINE/exec" \
    --pidfile "$ENGINE/pid" --host "unix://$ENGINE/docker.sock" --containerd-namespace "kdl-$$" \
    >"$TMP/dockerd.log" 2>&1 &
  DOCKERD_PID=$!
  wait_for 60 "dockerd" "${DOCKER[@]}" version >/dev/null 2>&1 || { tail -20 "$TMP/dockerd.log" >&2; exit 1; }
  local bb=$TMP/bb
  mkdir -p "$bb/bin"
  cp /bin/busybox "$bb/bin/"
  for t in sh sleep cat; do ln -sf busybox "$bb/bin/$t"; done
  tar -C "$bb" -c . | "${DOCKER[@]}" import - kelbusy:1 >/dev/null
}

# The lines, written once: "seq=<n> " padded to 100 bytes with the line feed.
make_lines() {
  python3 - "$TMP/lines.txt" "$LINES" "$LINE_BYTES" <<'EOF'
import sys
path, n, width = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
with open(path, "w") as f:
    for i in range(1, n + 1):
        head = f"seq={i} "
        f.write(head + "x" * (width - 1 - len(head)) + "\n")
EOF
}

start_container() {
  "${DOCKER[@]}" run -d --network none -v "$TMP/lines.txt:/lines.txt:ro" kelbusy:1 \
    sh -c 'cat /lines.txt; exec sleep 100000'
}

start_counter() {
  local dir=$1
  STATE=$dir/counter.state
  "${HELPER_PIN[@]}" python3 "$COUNTER" --port-file "$dir/counter.port" --state-file "$STATE" --max-seq "$LINES" \
    >"$dir/counter.out" 2>&1 &
  COUNTER_PID=$!
  wait_for 10 "the line counter" test -s "$dir/counter.port" || { cat "$dir/counter.out" >&2; exit 1; }
  COUNTER_PORT=$(cat "$dir/counter.port")
}
counter_state() { cat "$STATE" 2>/dev/null || echo "0 0 0 0"; }
delivered_all() {
  local distinct
  read -r distinct _ <<<"$(counter_state)"
  [[ $distinct -ge $LINES ]]
}

start_agent() {
  local dir=$1 use_file=$2
  mkdir -p "$dir/conf" "$dir/conf.d" "$dir/run" "$dir/services"
  cat >"$dir/conf/kelvane.yaml" <<EOF
hostname: bench
kel_url: http://127.0.0.1:$RX_PORT
api_key: "00000000000000000000000000000000"
log_level: info
disable_file_logging: true
log_to_console: true
run_path: $dir/run
confd_path: $dir/conf.d
expvar_port: "$(free_tcp_port)"
cmd_port: $(free_tcp_port)
zepstatsd_port: $(free_udp_port)
cloud_provider_metadata: []
apm_config:
  enabled: false
logs_enabled: true
logs_config:
  use_tcp: true
  dev_mode_use_proto: false
  logs_no_ssl: true
  logs_zr_url: 127.0.0.1:$COUNTER_PORT
  run_path: $dir/run
  container_collect_all: true
  docker_container_use_file: $use_file
EOF
  env -u NOTIFY_SOCKET -u INVOCATION_ID KELVANE_SERVICE_ROOT="$dir/services" DOCKER_HOST="unix://$ENGINE/docker.sock" \
    "${SIDE_PIN[@]}" "$AGENT" run -c "$dir/conf" >"$dir/side.out" 2>&1 &
  PEER_PID=$!
  wait_for 60 "the agent's Docker launcher" grep -q "Starting Docker launcher" "$dir/side.out" ||
    { tail -30 "$dir/side.out" >&2; exit 1; }
}

cli_wrote_all() {
  local w
  w=$(awk '/^wchar:/ {print $2}' "/proc/$PEER_PID/io" 2>/dev/null || echo 0)
  [[ ${w:-0} -ge $((LINES * LINE_BYTES)) ]]
}

declare -A LPS
measure() {
  local side=$1 round=$2 dir=$TMP/$1.$2 c0 c1 t0 t1 distinct=0 dupes=0 others=0 rss cid
  mkdir -p "$dir"
  case $side in
    agent | agent-file)
      start_counter "$dir"
      start_agent "$dir" "$([[ $side == agent-file ]] && echo true || echo false)"
      local perf_pid=""
      if [[ -n ${PERF_DATA:-} && $side == agent && $round == 1 ]]; then
        # shellcheck disable=SC2086
        perf record ${PERF_ARGS:--e cpu-clock -g} -o "$PERF_DATA" -p "$PEER_PID" >"$dir/perf.out" 2>&1 &
        perf_pid=$!
      fi
      c0=$(cpu_ticks "$PEER_PID")
      t0=$(date +%s.%N)
      cid=$(start_container)
      wait_for "$DELIVERY_TIMEOUT" "$side to deliver $LINES lines" delivered_all || true
      c1=$(cpu_ticks "$PEER_PID")
      if [[ -n $perf_pid ]]; then
        kill -INT "$perf_pid" 2>/dev/null || true
        wait "$perf_pid" 2>/dev/null || true
      fi
      read -r distinct dupes others _ <<<"$(counter_state)"
      ;;
    cli)
      cid=$(start_container)
      "${SIDE_PIN[@]}" "${DOCKER[@]}" logs -f "$cid" >/dev/null 2>&1 &
      PEER_PID=$!
      c0=$(cpu_ticks "$PEER_PID")
      t0=$(date +%s.%N)
      wait_for "$DELIVERY_TIMEOUT" "the client to write $LINES lines" cli_wrote_all || true
      c1=$(cpu_ticks "$PEER_PID")
      cli_wrote_all && distinct=$LINES
      ;;
  esac
  t1=$(date +%s.%N)
  rss=$(rss_kib "$PEER_PID")
  stop_pid "$PEER_PID"
  PEER_PID=""
  stop_pid "$COUNTER_PID"
  COUNTER_PID=""
  "${DOCKER[@]}" rm -f "$cid" >/dev/null
  local cpu
  cpu=$(ticks_to_seconds $((c1 - c0)))
  LPS[$side,$round]=$(awk -v n="$distinct" -v c="$cpu" 'BEGIN {printf "%d", (c > 0 ? n / c : 0)}')
  printf 'round %d %-10s %7d of %d lines (%d again, %d other) in %5.1f s: %6.2f CPU-s, %8d lines per CPU-second, RSS %d MiB\n' \
    "$round" "$side" "$distinct" "$LINES" "$dupes" "$others" "$(awk -v a="$t0" -v b="$t1" 'BEGIN {print b - a}')" \
    "$cpu" "${LPS[$side,$round]}" $((rss / 1024))
  [[ $distinct -lt $LINES ]] && void "round $round: $side delivered $distinct of $LINES lines"
  [[ $dupes -gt 0 ]] && void "round $round: $side delivered $dupes lines again"
  return 0
}

ratio() { awk -v a="$1" -v b="$2" 'BEGIN {printf "%.2f", (b > 0 ? a / b : 0)}'; }
median() { printf '%s\n' "$@" | sort -g | awk '{v[NR] = $1} END {print (NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2)}'; }

echo "at start: $(load_line), sides on cores ${SIDE_CPUS:-any}, helpers on ${HELPER_CPUS:-any}"
start_engine
make_lines
start_test_receiver "$TMP"
RATIOS=()
FILE_RATIOS=()
for round in $(seq 1 "$ROUNDS"); do
  measure agent "$round"
  measure cli "$round"
  measure agent-file "$round"
  RATIOS+=("$(ratio "${LPS[agent,$round]}" "${LPS[cli,$round]}")")
  FILE_RATIOS+=("$(ratio "${LPS[agent-file,$round]}" "${LPS[cli,$round]}")")
done

echo
echo "=== summary ($(load_line)) ==="
for round in $(seq 1 "$ROUNDS"); do
  printf 'round %d: agent %8d, docker logs -f %8d, agent from file %8d lines per CPU-second: agent %sx, from file %sx\n' \
    "$round" "${LPS[agent,$round]}" "${LPS[cli,$round]}" "${LPS[agent-file,$round]}" "${RATIOS[$((round - 1))]}" \
    "${FILE_RATIOS[$((round - 1))]}"
done
MEDIAN=$(median "${RATIOS[@]}")
echo "median ratio (stream mode): ${MEDIAN}x; file mode: $(median "${FILE_RATIOS[@]}")x"
if machine_busy; then
  echo
  echo "note: the machine is busy (load average above half its processors): compare the ratios of one run,"
  echo "      not the absolute figures"
fi
if [[ ${#VOID[@]} -gt 0 ]]; then
  echo
  echo "VOID COMPARISON: the figures above do not compare equal work:"
  printf '  %s\n' "${VOID[@]}"
  exit 2
fi
echo
echo "target:"
if awk -v v="$MEDIAN" 'BEGIN {exit !(v >= 2)}'; then
  printf '  holds:  agent (stream mode) vs docker logs -f lines per CPU-second (%s >= 2)\n' "$MEDIAN"
  exit 0
fi
printf '  MISSED: agent (stream mode) vs docker logs -f lines per CPU-second (%s, wanted >= 2)\n' "$MEDIAN"
exit 1
