# Shell functions shared by the scripts that run the agent beside a peer
# program (bench/*_peers.sh): a process's CPU and memory from /proc, free
# loopback ports, the local test receiver, the agent's configuration and
# start, spanhub's (bench/spanhub_*.sh) with a tracer's payload, refused
# comparisons and the load of the machine.
#
#   source "$ROOT/bench/peers_lib.sh"
#   c0=$(cpu_ticks "$PID"); ...; c1=$(cpu_ticks "$PID")
#   cpu=$(ticks_to_seconds $((c1 - c0)))       # "1.23"
#   rss=$(rss_kib "$PID")                      # resident memory now, KiB
#   start_nginx_intake "$TMP/nginx" taskset -c 4   # sets INTAKE_PORT and INTAKE_PID
#   start_test_receiver "$TMP"                 # sets RX_PID and RX_PORT
#   write_agent_config "$dir" <<<"zepstatsd_port: 18125"   # sets EXPVAR_PORT
#   start_agent_in "$dir" "$dir/agent.out" taskset -c 2-3   # sets PEER_PID
#   void "the agent dropped 3 datagrams"; ...; report_void || exit 2
#   stop_pid "$PEER_PID"
#   write_spanhub_config "$dir" "$port" warn; start_spanhub_in "$dir" "$port" "$SPANHUB"   # sets SPANHUB_PID
#   stop_spanhub "$SPANHUB_PID"
#
# Nothing here runs on its own; the sourcing script sets `set -euo pipefail`.

PEERS_HZ=$(getconf CLK_TCK)

# utime + stime of the whole process (every thread), in clock ticks.
cpu_ticks() { awk '{print $14 + $15}' "/proc/$1/stat"; }

# sched_sums <pid>: the run time (ns) and the times scheduled of all the
# process's threads (/proc/<pid>/task/*/schedstat): finer than clock ticks,
# and the second is its wake-ups.
sched_sums() { cat /proc/"$1"/task/*/schedstat 2>/dev/null | awk '{r += $1; s += $3} END {printf "%d %d\n", r, s}'; }

# Clock ticks as seconds, two decimals.
ticks_to_seconds() { awk -v t="$1" -v hz="$PEERS_HZ" 'BEGIN {printf "%.2f", t / hz}'; }

# status_kib <pid> <field>: a field of /proc/<pid>/status in KiB (VmRSS,
# VmHWM...), 0 once the process is gone.
status_kib() { awk -v k="$2:" '$1 == k {r = $2} END {print r + 0}' "/proc/$1/status" 2>/dev/null || echo 0; }

# The resident memory of the process, in KiB (0 once it is gone).
rss_kib() { status_kib "$1" VmRSS; }

free_tcp_port() { python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'; }
free_udp_port() {
  python3 -c 'import socket; s = socket.socket(type=socket.SOCK_DGRAM); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}


# cpu_ticks_tree <pid>: cpu_ticks of the process and its children (nginx's
# workers).
cpu_ticks_tree() {
  local p total=0
  for p in "$1" $(pgrep -P "$1" || true); do
    total=$((total + $(cpu_ticks "$p")))
  done
  echo "$total"
}

# wait_tcp_port <port>: waits up to 20 s for a listener on the loopback port;
# ends the script when none comes.
wait_tcp_port() {
  local _
  for _ in $(seq 1 400); do
    (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null && return 0
    sleep 0.05
  done
  echo "nothing listens on port $1" >&2
  exit 1
}

# start_nginx_intake <dir> [command...]: an nginx on a free loopback port
# that answers 202 to everything, the stand-in intake of the load
# benchmarks, behind the command given (a taskset for one); sets
# INTAKE_PORT and INTAKE_PID once it listens. The sourcing script stops
# INTAKE_PID at its exit.
start_nginx_intake() {
  local dir=$1
  shift
  INTAKE_PORT=$(free_tcp_port)
  mkdir -p "$dir"
  cat >"$dir/nginx.conf" <<NGINX
worker_processes 1;
daemon off;
pid $dir/nginx.pid;
error_log $dir/error.log warn;
events { worker_connections 1024; }
http {
  access_log off;
  client_body_temp_path $dir/body;
  client_max_body_size 64m;
  server {
    listen 127.0.0.1:$INTAKE_PORT;
    location / { return 202; }
  }
}
NGINX
  "$@" /usr/sbin/nginx -c "$dir/nginx.conf" -p "$dir" >"$dir/out.txt" 2>&1 &
  INTAKE_PID=$!
  wait_tcp_port "$INTAKE_PORT"
}

# start_test_receiver <dir>: the local test receiver (tools/test_receiver.py)
# on a free port, for the agent's kel_url; sets RX_PID and RX_PORT. The
# sourcing script stops RX_PID at its exit.
start_test_receiver() {
  local dir=$1 i
  python3 "$(dirname "${BASH_SOURCE[0]}")/../tools/test_receiver.py" --port 0 --port-file "$dir/rx.port" --quiet \
    --max-records 1000 >"$dir/rx.out" 2>&1 &
  RX_PID=$!
  for i in $(seq 1 100); do
    [[ -s $dir/rx.port ]] && break
    sleep 0.1
  done
  [[ -s $dir/rx.port ]] || { echo "the test receiver did not start: $(cat "$dir/rx.out")" >&2; exit 1; }
  RX_PORT=$(cat "$dir/rx.port")
}

# The load line the scripts print at their start and in their summary.
load_line() { echo "load average: $(cut -d' ' -f1-3 /proc/loadavg), $(nproc) processors"; }

# True when the load average is above half the processors: figures of a
# busy machine compare only within one run.
machine_busy() { awk -v l="$(cut -d' ' -f1 /proc/loadavg)" -v n="$(nproc)" 'BEGIN {exit !(l > n / 2)}'; }

# stop_pid <pid>: ends a process this script started and waits for it
# (nothing for an empty pid).
stop_pid() {
  if [[ -n $1 ]]; then kill "$1" 2>/dev/null || true; wait "$1" 2>/dev/null || true; fi
}

# wait_for <seconds> <description> <command...>: polls the command until it
# succeeds, the deadline passes, or the side under test (PEER_PID, when set)
# has exited.
wait_for() {
  local secs=$1 what=$2 deadline
  shift 2
  deadline=$(($(date +%s) + secs))
  until "$@"; do
    if [[ $(date +%s) -ge $deadline ]]; then
      echo "timed out after ${secs}s waiting for $what" >&2
      return 1
    fi
    if [[ -n ${PEER_PID:-} ]] && ! kill -0 "$PEER_PID" 2>/dev/null; then
      echo "the side under test exited while waiting for $what" >&2
      return 1
    fi
    sleep 0.05
  done
}

# A comparison of unequal work is refused: `void <why>` notes it (on
# standard error at once), report_void prints them all and fails when
# there were any.
VOID=()
void() {
  echo "VOID: $*" >&2
  VOID+=("$*")
}
report_void() {
  [[ ${#VOID[@]} -eq 0 ]] && return 0
  echo
  echo "VOID COMPARISON: the figures above do not compare equal work:"
  printf '  %s\n' "${VOID[@]}"
  return 1
}

# write_agent_config <dir>: <dir>/conf/kelvane.yaml for an agent of a
# benchmark (the local test receiver at RX_PORT as its intake, file logging
# off, warnings to the console, no cloud metadata, no trace agent, its run
# files in <dir>, free expvar and local API ports, set as EXPVAR_PORT and
# CMD_PORT), then the lines read from standard input: the settings of the
# benchmark.
write_agent_config() {
  local dir=$1
  mkdir -p "$dir/conf" "$dir/run" "$dir/services"
  EXPVAR_PORT=$(free_tcp_port)
  CMD_PORT=$(free_tcp_port)
  {
    cat <<EOF
hostname: bench
kel_url: http://127.0.0.1:$RX_PORT
# Quoted: unquoted, YAML reads this key as the number 0.
api_key: "00000000000000000000000000000000"
log_level: warn
disable_file_logging: true
log_to_console: true
run_path: $dir/run
expvar_port: "$EXPVAR_PORT"
cmd_port: $CMD_PORT
cloud_provider_metadata: []
apm_config:
  enabled: false
EOF
    cat
  } >"$dir/conf/kelvane.yaml"
}

# start_agent_in <dir> <output> [command...]: `$AGENT run -c <dir>/conf`
# in the background (behind the command given, a taskset for one), as a
# user runs it but outside any service manager, its output in <output>;
# sets PEER_PID.
start_agent_in() {
  local dir=$1 out=$2
  shift 2
  env -u NOTIFY_SOCKET -u INVOCATION_ID KELVANE_SERVICE_ROOT="$dir/services" \
    "$@" "$AGENT" run -c "$dir/conf" >"$out" 2>&1 &
  PEER_PID=$!
}

# write_spanhub_config <dir> <port> <log level> [lines]: <dir>/kelvane.yaml
# for a spanhub of a benchmark: its receiver on the loopback port, an intake
# that takes nothing (port 9), its logs in <dir>, no cloud metadata; then
# the lines given (more settings of the benchmark, under apm_config when
# indented).
write_spanhub_config() {
  local dir=$1 port=$2 level=$3 extra=${4:-}
  cat >"$dir/kelvane.yaml" <<EOF
hostname: bench-host
api_key: 00000000000000000000000000000000
log_level: $level
log_file: $dir/agent.log
cloud_provider_metadata: []
apm_config:
  enabled: true
  receiver_port: $port
  apm_kel_url: http://127.0.0.1:9
  log_file: $dir/spanhub.log
EOF
  [[ -z "$extra" ]] || printf '%s\n' "$extra" >>"$dir/kelvane.yaml"
}

# start_spanhub_in <dir> <port> <spanhub> [command...]: the spanhub of
# <dir>/kelvane.yaml in the background (behind the command given), its
# output in <dir>/out.txt; sets SPANHUB_PID, then waits up to 30 s for its
# /info page on the port.
start_spanhub_in() {
  local dir=$1 port=$2 bin=$3
  shift 3
  KELVANE_SERVICE_ROOT="$dir/services" "$@" "$bin" -config "$dir/kelvane.yaml" -foreground >"$dir/out.txt" 2>&1 &
  SPANHUB_PID=$!
  for _ in $(seq 300); do
    curl -s -o /dev/null --noproxy '*' "http://127.0.0.1:$port/info" && break
    sleep 0.1
  done
}

# stop_spanhub <pid>: the orderly stop (SIGINT) of a spanhub this script
# started, waited for (nothing for an empty pid).
stop_spanhub() {
  if [[ -n $1 ]]; then kill -INT "$1" 2>/dev/null || true; wait "$1" 2>/dev/null || true; fi
}

# write_span_body <file>: a msgpack v0.4 payload of one trace of one small
# span, a tracer's post.
write_span_body() {
  /usr/bin/python3 -c '
import msgpack, sys
span = {"service": "web", "name": "web.request", "resource": "GET /", "trace_id": 1, "span_id": 1, "parent_id": 0,
        "start": 1700000000000000000, "duration": 1500000, "error": 0, "meta": {}, "metrics": {}, "type": "web"}
sys.stdout.buffer.write(msgpack.packb([[span]]))' >"$1"
}
