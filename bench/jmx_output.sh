#!/usr/bin/env bash
# The Java fetcher's output through `agent run`, and the cost of a managed
# fetcher to an idle agent. The fetcher is a stand-in (`java_bin_path` of a
# tomcat check) that, on a signal file, writes LINES lines of 200 bytes
# ("<8-digit sequence> " and padding) on its standard output and then waits.
#
#   bench/jmx_output.sh [build-dir]
#
# 1. Output: the agent's CPU from the signal until beanpoll.log holds every
#    line; the lines must all be there, in order. Target: at most 5 us of
#    agent CPU a line.
# 2. Idle: the agent's CPU over WINDOW_SECONDS without any JMX check, then
#    with a managed fetcher that prints nothing (its monitor, heartbeat and
#    reader threads); the difference per minute. Target: at most 30 ms a
#    minute.
# Environment: LINES (200000), WINDOW_SECONDS (30), SETTLE_SECONDS (5).
# Console logging is off: the lines go to beanpoll.log only (not rotated: 500Mb).
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-build}
source "$(dirname "${BASH_SOURCE[0]}")/build_info.sh"
print_build_info "$build"
[[ "$build" = /* ]] || build="$root/$build"
agent=$build/bin/agent
[[ -x $agent ]] || { echo "missing $agent: ninja -C $build agent" >&2; exit 1; }
lines=${LINES:-200000}
window=${WINDOW_SECONDS:-30}
settle=${SETTLE_SECONDS:-5}
source "$root/bench/peers_lib.sh"
hz=$PEERS_HZ

dir=$(mktemp -d)
pid=""
cleanup() {
  if [[ -n $pid ]]; then kill "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true; fi
  [[ -n ${KEEP:-} ]] && echo "kept $dir" >&2 || rm -rf "$dir"
}
trap cleanup EXIT
trap 'exit 130' INT TERM HUP PIPE

cat >"$dir/gen.py" <<'EOF'
#!/usr/bin/python3
import os, sys, time
d, mode, n = os.environ["GEN_DIR"], os.environ["GEN_MODE"], int(os.environ["GEN_LINES"])
open(os.path.join(d, "started"), "w").close()
if mode == "lines":
    while not os.path.exists(os.path.join(d, "go")):
        time.sleep(0.02)
    out = sys.stdout.buffer
    pad = b"x" * 191
    chunk = []
    for i in range(n):
        chunk.append(b"%08d " % i + pad + b"\n")
        if len(chunk) == 1000:
            out.write(b"".join(chunk))
            chunk = []
    out.write(b"".join(chunk))
    out.flush()
time.sleep(3600)
EOF
chmod +x "$dir/gen.py"

# run_agent <name> <with-jmx 0|1> <mode>
run_agent() {
  local d=$dir/$1
  mkdir -p "$d/conf/conf.d" "$d/run" "$d/services"
  cat >"$d/conf/kelvane.yaml" <<EOF
hostname: bench
kel_url: http://127.0.0.1:9
api_key: "00000000000000000000000000000000"
log_level: info
log_file: $d/agent.log
jmx_log_file: $d/beanpoll.log
log_to_console: false
log_file_max_size: "500Mb"
run_path: $d/run
expvar_port: "$(free_tcp_port)"
cmd_port: $(free_tcp_port)
zepstatsd_port: $(free_udp_port)
confd_path: $d/conf/conf.d
cloud_provider_metadata: []
apm_config:
  enabled: false
EOF
  if [[ $2 == 1 ]]; then
    mkdir -p "$d/conf/conf.d/tomcat.d"
    printf 'init_config:\n  java_bin_path: %s\ninstances:\n  - host: localhost\n    port: 9999\n' "$dir/gen.py" \
      >"$d/conf/conf.d/tomcat.d/conf.yaml"
  fi
  GEN_DIR=$d GEN_MODE=$3 GEN_LINES=$lines KELVANE_SERVICE_ROOT="$d/services" \
    env -u NOTIFY_SOCKET -u INVOCATION_ID "$agent" run -c "$d/conf" >"$d/agent.out" 2>&1 &
  pid=$!
}

stop_agent() {
  kill "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
  pid=""
}

# ---- 1. output lines ----
run_agent lines 1 lines
wait_for 60 "the fetcher" test -e "$dir/lines/started" || { echo "the fetcher did not start" >&2; cat "$dir/lines/agent.out" >&2; exit 1; }
sleep 1
p0=$(cpu_ticks "$pid")
t0=$(date +%s.%N)
touch "$dir/lines/go"
count() { [[ -e $dir/lines/beanpoll.log ]] && [[ $(grep -c ' xxxxxxxxxx' "$dir/lines/beanpoll.log") -ge $lines ]]; }
wait_for ${WAIT_SECONDS:-300} "every line in beanpoll.log" count || { echo "not every line reached beanpoll.log" >&2; exit 1; }
p1=$(cpu_ticks "$pid")
t1=$(date +%s.%N)
stop_agent
order=$(grep -o '[0-9]\{8\} xxxxxxxxxx' "$dir/lines/beanpoll.log" | awk '{ if ($1 + 0 != NR - 1) { bad = 1; exit } } END { print (bad || NR == 0) ? "OUT OF ORDER" : NR " in order" }')
echo "output: $lines lines of 200 bytes: $order, $(awk -v a="$t0" -v b="$t1" 'BEGIN {printf "%.2f", b - a}') s"
awk -v t=$((p1 - p0)) -v hz="$hz" -v n="$lines" 'BEGIN {
  us = t / hz * 1e6 / n
  printf "agent CPU: %d ticks, %.2f us a line (target at most 5 us): %s\n", t, us, (us <= 5 ? "holds" : "MISSED") }'

# ---- 2. idle cost of a managed fetcher ----
measure() {  # measure <name> <with-jmx>
  run_agent "$1" "$2" idle
  if [[ $2 == 1 ]]; then wait_for 60 "the fetcher" test -e "$dir/$1/started" || { echo "the fetcher did not start" >&2; exit 1; }; fi
  sleep "$settle"
  local a b
  a=$(cpu_ticks "$pid")
  sleep "$window"
  b=$(cpu_ticks "$pid")
  stop_agent
  echo $((b - a))
}
base=$(measure idle0 0)
with=$(measure idle1 1)
awk -v a="$base" -v b="$with" -v hz="$hz" -v w="$window" 'BEGIN {
  ms0 = a / hz * 1000 * 60 / w; ms1 = b / hz * 1000 * 60 / w; d = ms1 - ms0
  printf "idle agent: %.0f ms CPU a minute without JMX, %.0f ms with a managed fetcher (%d s windows)\n", ms0, ms1, w
  printf "cost of the fetcher: %.0f ms a minute (target at most 30 ms): %s\n", d, (d <= 30 ? "holds" : "MISSED") }'
