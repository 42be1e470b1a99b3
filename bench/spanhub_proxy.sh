#!/usr/bin/env bash
# The profiling proxy of `spanhub` against nginx's proxy_pass: wrk posts a
# 64 KB profile to "/profiling/v1/input" for a while; the intake is an
# nginx-light server that answers 202. The same load then goes through a
# second nginx that proxies to the same intake, with the same headers added
# and the same path. Reports requests per second
# and CPU per request of spanhub and of the proxying nginx.
#
#   bench/spanhub_proxy.sh [build-dir] [seconds] [connections]
#   SPANHUB_PERF=perf.data bench/spanhub_proxy.sh ...   # perf record of spanhub in its round
#   NGINX_PERF=perf.data bench/spanhub_proxy.sh ...     # the same of the proxying nginx
#   PERF_STAT=1 bench/spanhub_proxy.sh ...   # also system calls and context switches per request of each side
#   PROXY_CPUS=0-3 LOAD_CPUS=4-7 bench/spanhub_proxy.sh ...   # both proxying sides on the same CPUs, wrk and the intake on others
#   # target: spanhub's CPU per request at most 2x nginx's proxy_pass
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-build}
source "$(dirname "${BASH_SOURCE[0]}")/build_info.sh"
print_build_info "$build"
[[ "$build" = /* ]] || build="$root/$build"
# shellcheck source=bench/peers_lib.sh
source "$root/bench/peers_lib.sh"
secs=${2:-10}
conns=${3:-16}
spanhub="$build/bin/spanhub"
for tool in "$spanhub" /usr/bin/wrk /usr/sbin/nginx; do
  [[ -x "$tool" ]] || { echo "missing $tool (scripts/install-deps.sh installs wrk and nginx-light)" >&2; exit 1; }
done
dir=$(mktemp -d -t kelvane-spanhub-proxy.XXXXXX)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill -TERM "$p" 2>/dev/null || true; done
  for p in "${pids[@]}"; do wait "$p" 2>/dev/null || true; done
  rm -rf "$dir"
}
trap cleanup EXIT
hz=$(getconf CLK_TCK)
# Optional pinning, the same for spanhub and the proxying nginx.
on_proxy_cpus=(); [[ -n "${PROXY_CPUS:-}" ]] && on_proxy_cpus=(taskset -c "$PROXY_CPUS")
on_load_cpus=(); [[ -n "${LOAD_CPUS:-}" ]] && on_load_cpus=(taskset -c "$LOAD_CPUS")

nginx_conf() {  # name, port, location body
  mkdir -p "$dir/$1"
  cat > "$dir/$1/nginx.conf" <<NGINX
worker_processes 1;
daemon off;
pid $dir/$1/nginx.pid;
error_log $dir/$1/error.log warn;
events { worker_connections 1024; }
http {
  access_log off;
  client_body_temp_path $dir/$1/body;
  client_max_body_size 64m;
  client_body_buffer_size 1m;
  upstream intake { server 127.0.0.1:$intake_port; keepalive 32; }
  server {
    listen 127.0.0.1:$2;
    location / { $3 }
  }
}
NGINX
}
intake_port=$(free_tcp_port)
proxy_port=$(free_tcp_port)
nginx_conf intake "$intake_port" "return 202;"
# The proxying nginx does what spanhub's director does: the intake's path,
# the caller's address, "Via", the fixed tags and the API key.
nginx_conf proxy "$proxy_port" "proxy_pass http://intake/api/v2/profile; proxy_http_version 1.1; \
  proxy_set_header Connection \"\"; proxy_set_header X-Forwarded-For \$proxy_add_x_forwarded_for; \
  proxy_set_header Via \"spanhub 7.0.0\"; proxy_set_header kel-api-key 00000000000000000000000000000000; \
  proxy_set_header X-Kelvane-Additional-Tags \"host:bench-host,default_env:none,agent_version:7.0.0\";"
${on_load_cpus[@]+"${on_load_cpus[@]}"} /usr/sbin/nginx -c "$dir/intake/nginx.conf" -p "$dir/intake" > /dev/null 2>&1 &
pids+=($!)
${on_proxy_cpus[@]+"${on_proxy_cpus[@]}"} /usr/sbin/nginx -c "$dir/proxy/nginx.conf" -p "$dir/proxy" > /dev/null 2>&1 &
proxy_pid=$!
pids+=($proxy_pid)
wait_tcp_port "$intake_port"
wait_tcp_port "$proxy_port"

head -c 65536 /dev/urandom > "$dir/profile.bin"
cat > "$dir/post.lua" <<LUA
local f = io.open("$dir/profile.bin", "rb")
wrk.method = "POST"
wrk.body = f:read("*a")
f:close()
wrk.headers["Content-Type"] = "application/octet-stream"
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
  apm_kel_url: http://127.0.0.1:$intake_port
  profiling_zr_url: http://127.0.0.1:$intake_port/api/v2/profile
  log_file: $dir/spanhub.log
  max_memory: 0
  max_cpu_percent: 0
YAML
KELVANE_SERVICE_ROOT="$dir/services" ${on_proxy_cpus[@]+"${on_proxy_cpus[@]}"} "$spanhub" -config "$dir/kelvane.yaml" -foreground > "$dir/spanhub.out" 2>&1 &
sh_pid=$!
pids+=($sh_pid)
wait_tcp_port "$port"

run() {  # name, pid, url
  local t0 t1 reqs cpu
  t0=$(cpu_ticks_tree "$2")
  if [[ "$1" = spanhub && -n "${SPANHUB_PERF:-}" ]]; then
    perf record ${SPANHUB_PERF_ARGS:--g} -o "$SPANHUB_PERF" -p "$2" -- sleep "$((secs - 2))" > /dev/null 2>&1 &
  fi
  if [[ "$1" = nginx && -n "${NGINX_PERF:-}" ]]; then
    perf record ${SPANHUB_PERF_ARGS:--g} -o "$NGINX_PERF" -p "$(echo "$2" $(pgrep -P "$2" || true) | tr ' ' ,)" \
      -- sleep "$((secs - 2))" > /dev/null 2>&1 &
  fi
  if [[ -n "${PERF_STAT:-}" ]]; then
    perf stat -e raw_syscalls:sys_enter,context-switches -x, -o "$dir/stat-$1.txt" \
      -p "$(echo "$2" $(pgrep -P "$2" || true) | tr ' ' ,)" -- sleep "$((secs - 2))" > /dev/null 2>&1 &
  fi
 ${on_load_cpus[@]+"${on_load_cpus[@]}"} wrk -t2 -c"$conns" -d"${secs}s" -s "$dir/post.lua" "$3" > "$dir/wrk-$1.txt"
  t1=$(cpu_ticks_tree "$2")
  reqs=$(awk '/requests in/ { print $1 }' "$dir/wrk-$1.txt")
  cpu=$(awk -v a="$t0" -v b="$t1" -v hz="$hz" 'BEGIN { printf "%.2f", (b - a) / hz }')
  echo "$1: $reqs requests in ${secs}s ($(awk '/Non-2xx/ { print $NF }' "$dir/wrk-$1.txt" | grep . || echo 0) non-2xx), CPU ${cpu} s, $(awk -v c="$cpu" -v r="$reqs" 'BEGIN { printf "%.1f", (r > 0) ? c * 1e6 / r : 0 }') us per request"
  echo "$cpu $reqs" > "$dir/$1.fig"
  if [[ -n "${PERF_STAT:-}" ]]; then
    awk -F, -v r="$reqs" -v s="$secs" -v n="$1" '$3 ~ /sys_enter|context-switches/ {
      printf "  %s: %.1f %s per request\n", n, $1 / (r * (s - 2) / s), $3 }' "$dir/stat-$1.txt"
  fi
}
# One request through each side first: spanhub starts its proxy thread with
# its first exchange, and a perf attached later sees every thread.
for u in "http://127.0.0.1:$port/profiling/v1/input" "http://127.0.0.1:$proxy_port/profiling/v1/input"; do
  curl -s -o /dev/null --data-binary "@$dir/profile.bin" -H "Content-Type: application/octet-stream" "$u" || true
done
run spanhub "$sh_pid" "http://127.0.0.1:$port/profiling/v1/input"
run nginx "$proxy_pid" "http://127.0.0.1:$proxy_port/profiling/v1/input"
read -r sc sr < "$dir/spanhub.fig"
read -r nc nr < "$dir/nginx.fig"
echo "spanhub CPU per request / nginx proxy_pass's: $(awk -v sc="$sc" -v sr="$sr" -v nc="$nc" -v nr="$nr" 'BEGIN { printf "%.2f", (sr > 0 && nc > 0) ? (sc / sr) / (nc / nr) : 0 }') (target 2)"
echo "machine load: $(cut -d' ' -f1-3 /proc/loadavg)"
