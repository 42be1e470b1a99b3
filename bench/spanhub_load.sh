#!/usr/bin/env bash
# Trace intake load of `spanhub`: wrk posts one msgpack v0.4 body (50 traces
# of 10 realistic spans) to "/v0.4/traces" for a while; spanhub posts to an
# nginx-light that answers every request 202 (Debian has no trace intake).
# Counts what spanhub accepted and processed from its own totals ("intake"
# on /debug/vars: a refused payload is answered too), and reports spans
# processed per second and per CPU-second, refused payloads, idle, peak and
# after-load resident memory, and wrk against nginx alone for scale.
#
#   bench/spanhub_load.sh [build-dir] [seconds] [connections]
#   SWITCHES=1 bench/spanhub_load.sh ...   # also each thread's switches in the load
#   NGINX_ALONE=0 bench/spanhub_load.sh ... # without the nginx-alone round (A/B runs)
#   SIDE_CPUS=12-13 LOAD_CPUS=11 bench/spanhub_load.sh ...  # spanhub, and wrk with nginx, pinned apart
#   # targets: 300,000 spans per CPU-second, peak RSS 120 MB, idle RSS 25 MB
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-build}
source "$(dirname "${BASH_SOURCE[0]}")/build_info.sh"
print_build_info "$build"
[[ "$build" = /* ]] || build="$root/$build"
# shellcheck source=bench/peers_lib.sh
source "$root/bench/peers_lib.sh"
secs=${2:-30}
conns=${3:-16}
spanhub=${SPANHUB:-$build/bin/spanhub}   # SPANHUB=<binary>: another build's spanhub
for tool in "$spanhub" /usr/bin/wrk /usr/sbin/nginx; do
  [[ -x "$tool" ]] || { echo "missing $tool (scripts/install-deps.sh installs wrk and nginx-light)" >&2; exit 1; }
done

side_pin=${SIDE_CPUS:+taskset -c $SIDE_CPUS}
load_pin=${LOAD_CPUS:+taskset -c $LOAD_CPUS}
dir=$(mktemp -d -t kelvane-spanhub-load.XXXXXX)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill -TERM "$p" 2>/dev/null || true; done
  for p in "${pids[@]}"; do wait "$p" 2>/dev/null || true; done
  rm -rf "$dir"
}
trap cleanup EXIT
# "<thread name> <tid> <voluntary> <involuntary>" for each thread of a process.
thread_switches() {
  local t
  for t in /proc/"$1"/task/*; do
    awk -v name="$(cat "$t/comm" 2>/dev/null)" -v tid="${t##*/}" '
      /^voluntary_ctxt_switches/ {v = $2}
      /^nonvoluntary_ctxt_switches/ {n = $2}
      END {print name, tid, v + 0, n + 0}' "$t/status" 2>/dev/null
  done
}

# The stand-in intake.
start_nginx_intake "$dir/nginx" $load_pin
pids+=("$INTAKE_PID")
nginx_port=$INTAKE_PORT

# The body: 50 traces of 10 spans with the meta and metrics tracers send.
/usr/bin/python3 - "$dir/body.msgpack" <<'PY'
import random, sys, msgpack
random.seed(7)
traces = []
for t in range(50):
    tid = random.getrandbits(63)
    root = random.getrandbits(63)
    spans = []
    for s in range(10):
        sid = root if s == 0 else random.getrandbits(63)
        spans.append({
            "service": "checkout", "name": "http.request" if s == 0 else "postgres.query",
            "resource": "POST /api/cart" if s == 0 else "SELECT * FROM items WHERE cart_id = ? AND sku = ?",
            "trace_id": tid, "span_id": sid, "parent_id": 0 if s == 0 else root,
            "start": 1700000000000000000 + s * 1000, "duration": 1500000 + s, "error": 0,
            "meta": {"http.method": "POST", "http.url": "https://shop.example/api/cart", "env": "prod",
                     "version": "1.4.2", "component": "net/http", "span.kind": "server",
                     "db.instance": "orders", "peer.hostname": "db-1.internal"},
            "metrics": {"_sampling_priority_v1": 1.0, "_dd.measured": 1.0, "process_id": 4242.0},
            "type": "web" if s == 0 else "sql"})
    traces.append(spans)
open(sys.argv[1], "wb").write(msgpack.packb(traces))
PY
cat > "$dir/post.lua" <<LUA
local f = io.open("$dir/body.msgpack", "rb")
wrk.method = "POST"
wrk.body = f:read("*a")
f:close()
wrk.headers["Content-Type"] = "application/msgpack"
wrk.headers["X-Kelvane-Trace-Count"] = "50"
wrk.headers["Zephrel-Meta-Lang"] = "python"
LUA

port=$(free_tcp_port)
cat > "$dir/kelvane.yaml" <<YAML
hostname: bench-host
api_key: 00000000000000000000000000000000
cloud_provider_metadata: []
log_level: warn
zepstatsd_port: $(free_tcp_port)
apm_config:
  enabled: true
  receiver_port: $port
  apm_kel_url: http://127.0.0.1:$nginx_port
  log_file: $dir/spanhub.log
  max_memory: 0
  max_cpu_percent: 0
YAML
KELVANE_SERVICE_ROOT="$dir/services" $side_pin "$spanhub" -config "$dir/kelvane.yaml" -foreground > "$dir/spanhub.out" 2>&1 &
sh_pid=$!
pids+=($sh_pid)
wait_tcp_port "$port"
sleep 3  # settle before reading the idle figure
idle_kb=$(status_kib "$sh_pid" VmRSS)

# The intake's own totals since start (accepted and refused payloads,
# accepted and processed spans): a refused payload is answered too, so wrk's
# answers alone do not tell what was processed.
intake() {
  curl -s "http://127.0.0.1:$port/debug/vars" |
    /usr/bin/python3 -c 'import json, sys; t = json.load(sys.stdin)["intake"]; print(t["PayloadsAccepted"], t["PayloadsRefused"], t["SpansAccepted"], t["SpansProcessed"])'
}

hz=$(getconf CLK_TCK)
read -r acc0 ref0 sacc0 sproc0 < <(intake)
t0=$(cpu_ticks "$sh_pid")
thread_switches "$sh_pid" > "$dir/switches0.txt"
start_ns=$(date +%s%N)
if [[ -n "${SPANHUB_PERF:-}" ]]; then perf record ${SPANHUB_PERF_ARGS:--g} -o "$SPANHUB_PERF" -p "$sh_pid" -- sleep "$((secs - 2))" > /dev/null 2>&1 & fi
if [[ -n "${SPANHUB_TRACE_MEM:-}" ]]; then (for _ in $(seq 1 "$secs"); do sleep 1; echo "rss=$(status_kib "$sh_pid" VmRSS)kB $(curl -s "http://127.0.0.1:$port/debug/vars" | grep -o "\"memstats\": {[^}]*}")"; done) & fi
$load_pin wrk -t2 -c"$conns" -d"${secs}s" -s "$dir/post.lua" "http://127.0.0.1:$port/v0.4/traces" > "$dir/wrk.txt"
# What was accepted is processed before the figures are read (30 s at most).
for _ in $(seq 1 300); do
  read -r acc1 ref1 sacc1 sproc1 < <(intake)
  [[ "$sproc1" -ge "$sacc1" ]] && break
  sleep 0.1
done
end_ns=$(date +%s%N)
t1=$(cpu_ticks "$sh_pid")
thread_switches "$sh_pid" > "$dir/switches1.txt"
peak_kb=$(status_kib "$sh_pid" VmHWM)
kill -0 "$sh_pid" || { echo "spanhub ended during the load:" >&2; cat "$dir/spanhub.out" >&2; exit 1; }

reqs=$(awk '/requests in/ { print $1 }' "$dir/wrk.txt")
non2xx=$(awk '/Non-2xx/ { print $NF }' "$dir/wrk.txt")
cpu_s=$(awk -v a="$t0" -v b="$t1" -v hz="$hz" 'BEGIN { printf "%.2f", (b - a) / hz }')
wall_s=$(awk -v a="$start_ns" -v b="$end_ns" 'BEGIN { printf "%.2f", (b - a) / 1e9 }')
accepted=$((acc1 - acc0))
refused=$((ref1 - ref0))
spans=$((sproc1 - sproc0))
echo "wrk: $reqs requests in ${secs}s (${non2xx:-0} non-2xx)"
echo "spanhub: $accepted payloads accepted, $refused refused; $((sacc1 - sacc0)) spans accepted, $spans processed"
echo "spanhub: $(awk -v s="$spans" -v w="$wall_s" 'BEGIN { printf "%.0f", s / w }') spans processed/s (${wall_s}s including the drain)"
echo "spanhub CPU: ${cpu_s} s, $(awk -v s="$spans" -v c="$cpu_s" 'BEGIN { printf "%.0f", (c > 0) ? (s / c) : 0 }') spans per CPU-second (target 300000)"
# Context switches in the load, from the threads alive at both readings.
awk -v payloads="$accepted" -v each="${SWITCHES:-}" '
  NR == FNR { v0[$2] = $3; n0[$2] = $4; next }
  ($2 in v0) {
    dv = $3 - v0[$2]; dn = $4 - n0[$2]; v += dv; n += dn
    if (each != "" && dv + dn > 0) printf "  %-16s %7d voluntary %7d involuntary\n", $1 " " $2, dv, dn
  }
  END { printf "spanhub switches: %d voluntary, %d involuntary, %.2f per payload\n", v, n, (payloads > 0 ? (v + n) / payloads : 0) }
' "$dir/switches0.txt" "$dir/switches1.txt"
# The heap goes back to the system once the intake has been quiet for a tick
# of the receiver's loop (10 s).
after_kb=$(status_kib "$sh_pid" VmRSS)
for _ in $(seq 1 350); do
  after_kb=$(status_kib "$sh_pid" VmRSS)
  [[ "$after_kb" -le $((idle_kb + 10240)) ]] && break
  sleep 0.1
done
echo "spanhub RSS: idle $((idle_kb / 1024)) MB (target 25), peak $((peak_kb / 1024)) MB (target 120), after the load $((after_kb / 1024)) MB"
echo "machine load: $(cut -d' ' -f1-3 /proc/loadavg)"

# The same load against nginx alone, for the machine's scale.
[[ "${NGINX_ALONE:-1}" = 0 ]] && exit 0
$load_pin wrk -t2 -c"$conns" -d"${secs}s" -s "$dir/post.lua" "http://127.0.0.1:$nginx_port/v0.4/traces" > "$dir/wrk-nginx.txt"
echo "nginx alone: $(awk '/^Requests\/sec/ { print $2 }' "$dir/wrk-nginx.txt") requests/s"
