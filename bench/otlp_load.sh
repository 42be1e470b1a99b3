#!/usr/bin/env bash
# OTLP intake load: a grpc++ client (kelvane-otlp-load) replays one
# pre-encoded export request for a while
#   1. metrics to `agent run`'s OTLP/gRPC port: points per agent CPU-second;
#   2. traces to the same port, passed on to spanhub's internal port: spans
#      per agent CPU-second;
#   3. traces straight to spanhub's internal port: spans processed per
#      spanhub CPU-second (compare with bench/spanhub_load.sh on the same
#      spans);
# and the agent's idle RSS with the OTLP pipeline against without it. Both
# programs post to an nginx-light that answers every request 202.
#
#   bench/otlp_load.sh [build-dir] [seconds] [threads]
#   SPANHUB_ONLY=1 bench/otlp_load.sh ...   # only 3., without the agent (A/B runs)
#   SIDE_CPUS=12-13 LOAD_CPUS=11 bench/otlp_load.sh ...  # spanhub, and the client with nginx, pinned apart
#   AGENT_CPUS=8-9 bench/otlp_load.sh ...   # the agent pinned too
#   METRICS_ONLY=1 bench/otlp_load.sh ...   # idle RSS and 1. only (A/B runs)
#   PERF="record -g -o /tmp/m.data" bench/otlp_load.sh ...  # perf on the agent during 1. (its output printed)
#   # targets: 300,000 points and 800,000 spans per agent CPU-second,
#   # spanhub at least 0.7 x its msgpack v0.4 figure, idle RSS at most +15 MB
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-build}
source "$(dirname "${BASH_SOURCE[0]}")/build_info.sh"
print_build_info "$build"
[[ "$build" = /* ]] || build="$root/$build"
# shellcheck source=bench/peers_lib.sh
source "$root/bench/peers_lib.sh"
secs=${2:-15}
threads=${3:-4}
agent="$build/bin/agent"
spanhub="$build/bin/spanhub"
load="$build/bin/kelvane-otlp-load"
only=${SPANHUB_ONLY:-0}
metrics_only=${METRICS_ONLY:-0}
side_pin=${SIDE_CPUS:+taskset -c $SIDE_CPUS}
load_pin=${LOAD_CPUS:+taskset -c $LOAD_CPUS}
agent_pin=${AGENT_CPUS:+taskset -c $AGENT_CPUS}
[[ "$only" = 1 ]] && agent=/bin/true
for tool in "$agent" "$spanhub" "$load" /usr/sbin/nginx; do
  [[ -x "$tool" ]] || { echo "missing $tool (scripts/install-deps.sh installs nginx-light)" >&2; exit 1; }
done
dir=$(mktemp -d -t kelvane-otlp-load.XXXXXX)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill -TERM "$p" 2>/dev/null || true; done
  for p in "${pids[@]}"; do wait "$p" 2>/dev/null || true; done
  rm -rf "$dir"
}
trap cleanup EXIT
hz=$(getconf CLK_TCK)
per_cpu() { awk -v n="$1" -v a="$2" -v b="$3" -v hz="$hz" 'BEGIN { c = (b - a) / hz; printf "%.0f per CPU-second (%.2f CPU-s)", (c > 0 ? n / c : 0), c }'; }
telemetry() { curl -s http://127.0.0.1:8888/metrics | awk -v m="otelcol_$1" '$1 ~ "^" m "[{]" { n += $2 } END { print n + 0 }'; }

# The stand-in intake.
start_nginx_intake "$dir/nginx" $load_pin
pids+=("$INTAKE_PID")
nginx_port=$INTAKE_PORT

P=$(free_tcp_port); R=$(free_tcp_port); T=$(free_tcp_port)
write_conf() {  # $1: folder, $2: with OTLP (1/0)
  mkdir -p "$1"
  cat > "$1/kelvane.yaml" <<YAML
hostname: bench-host
api_key: 00000000000000000000000000000000
log_level: warn
log_file: $1/agent.log
run_path: $1
cmd_port: $(free_tcp_port)
expvar_port: $(free_tcp_port)
zepstatsd_port: $(free_tcp_port)
kel_url: http://127.0.0.1:$nginx_port
cloud_provider_metadata: []
enable_payloads:
  series: true
  sketches: true
apm_config:
  enabled: true
  receiver_port: $T
  apm_kel_url: http://127.0.0.1:$nginx_port
  log_file: $1/spanhub.log
  max_memory: 0
  max_cpu_percent: 0
YAML
  if [[ "$2" = 1 ]]; then
    cat >> "$1/kelvane.yaml" <<YAML
experimental:
  otlp:
    grpc_port: $P
    internal_traces_port: $R
YAML
  fi
}
start_agent() {  # $1: folder
  KELVANE_SERVICE_ROOT="$1/services" $agent_pin "$agent" -c "$1" run > "$1/agent.out" 2>&1 &
  agent_pid=$!
  pids+=($agent_pid)
  for _ in $(seq 1 400); do grep -q "Starting Kelvane Agent" "$1/agent.out" 2>/dev/null && break; sleep 0.05; done
}

write_conf "$dir/otlp" 1
if [[ "$only" != 1 ]]; then
# Idle RSS without the pipeline, then with it.
write_conf "$dir/plain" 0
start_agent "$dir/plain"
sleep 5
plain_kb=$(status_kib "$agent_pid" VmRSS)
kill -TERM "$agent_pid"; wait "$agent_pid" || true
fi

KELVANE_SERVICE_ROOT="$dir/otlp/services" $side_pin "$spanhub" -config "$dir/otlp/kelvane.yaml" -foreground > "$dir/spanhub.out" 2>&1 &
sh_pid=$!
pids+=($sh_pid)
wait_tcp_port "$R"
if [[ "$only" != 1 ]]; then
start_agent "$dir/otlp"
wait_tcp_port "$P"
sleep 5
otlp_kb=$(status_kib "$agent_pid" VmRSS)
echo "agent idle RSS: $((plain_kb / 1024)) MB without OTLP, $((otlp_kb / 1024)) MB with it (+$(((otlp_kb - plain_kb) / 1024)) MB, target +15)"

# 1. Metrics.
a0=$(cpu_ticks "$agent_pid"); sent0=$(telemetry exporter_sent_metric_points)
if [[ -n "${PERF:-}" ]]; then
  perf $PERF -p "$agent_pid" > "$dir/perf.out" 2>&1 &
  perf_pid=$!
fi
$load_pin "$load" metrics "127.0.0.1:$P" "$secs" "$threads" 1000 > "$dir/metrics.txt"
acc=$(telemetry receiver_accepted_metric_points)
for _ in $(seq 1 300); do [[ "$(telemetry exporter_sent_metric_points)" -ge "$acc" ]] && break; sleep 0.1; done
a1=$(cpu_ticks "$agent_pid"); sent1=$(telemetry exporter_sent_metric_points)
points=$((sent1 - sent0))
if [[ -n "${PERF:-}" ]]; then kill -INT "$perf_pid"; wait "$perf_pid" || true; cat "$dir/perf.out"; fi
echo "metrics: $(cat "$dir/metrics.txt")"
echo "agent: $points points translated and sent, $(per_cpu "$points" "$a0" "$a1") (target 300000)"
if [[ "$metrics_only" = 1 ]]; then
  kill -0 "$agent_pid" || { echo "the agent ended during the load" >&2; exit 1; }
  echo "machine load: $(cut -d' ' -f1-3 /proc/loadavg)"
  exit 0
fi

# 2. Traces through the agent to spanhub.
a0=$(cpu_ticks "$agent_pid"); s0=$(telemetry exporter_sent_spans)
"$load" traces "127.0.0.1:$P" "$secs" "$threads" 500 > "$dir/traces.txt"
acc=$(telemetry receiver_accepted_spans)
for _ in $(seq 1 300); do [[ "$(telemetry exporter_sent_spans)" -ge "$acc" ]] && break; sleep 0.1; done
a1=$(cpu_ticks "$agent_pid"); s1=$(telemetry exporter_sent_spans)
spans=$((s1 - s0))
echo "traces: $(cat "$dir/traces.txt")"
echo "agent: $spans spans passed on, $(per_cpu "$spans" "$a0" "$a1") (target 800000)"
fi

# 3. Traces straight into spanhub's internal port.
intake() { curl -s "http://127.0.0.1:$T/debug/vars" | /usr/bin/python3 -c 'import json, sys; print(json.load(sys.stdin)["intake"]["SpansProcessed"])'; }
sleep 2
p0=$(intake); h0=$(cpu_ticks "$sh_pid")
$load_pin "$load" traces-old "127.0.0.1:$R" "$secs" "$threads" 500 > "$dir/spanhub.txt"
h1=$(cpu_ticks "$sh_pid"); p1=$(intake)
echo "spanhub: $(cat "$dir/spanhub.txt")"
echo "spanhub: $((p1 - p0)) spans processed, $(per_cpu "$((p1 - p0))" "$h0" "$h1") (target 0.7 x bench/spanhub_load.sh)"
{ [[ "$only" = 1 ]] || kill -0 "$agent_pid"; } && kill -0 "$sh_pid" || { echo "a program ended during the load" >&2; exit 1; }
echo "machine load: $(cut -d' ' -f1-3 /proc/loadavg)"
