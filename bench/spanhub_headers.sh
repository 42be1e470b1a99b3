#!/usr/bin/env bash
# `spanhub` under tracers that each send their own header set: SETS requests
# to /v0.4/traces (one small msgpack trace each, over kept-alive connections
# from 8 clients), each with a Zephrel-Meta-Tracer-Version (and language
# version) of its own, so every request is a new tag set of the receiver
# statistics. Prints spanhub's RSS when idle before, its peak during the run
# (VmHWM), right after, and after 60 s idle (the statistics' windows have
# passed by then), against the targets: peak at most 80 MB, and back within
# 10 MB of the idle figure after 60 s. Exits 1 when a target is missed.
#
#   bench/spanhub_headers.sh [build-dir] [sets] [idle-seconds]     # build, 120000, 60
#   SPANHUB=/path/to/spanhub bench/spanhub_headers.sh                # another binary
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-build}
[[ "$build" = /* ]] || build="$root/$build"
sets=${2:-120000}
idle=${3:-60}
spanhub=${SPANHUB:-$build/bin/spanhub}
[[ -x "$spanhub" ]] || { echo "no spanhub binary at $spanhub" >&2; exit 1; }
py=/usr/bin/python3
# shellcheck source=bench/peers_lib.sh
source "$root/bench/peers_lib.sh"

dir=$(mktemp -d -t kelvane-headers.XXXXXX)
pid=""
cleanup() {
  [[ -z "$pid" ]] || { kill -INT "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true; }
  rm -rf "$dir"
}
trap cleanup EXIT
port=$(free_tcp_port)
cat > "$dir/kelvane.yaml" <<YAML
hostname: bench-host
api_key: 00000000000000000000000000000000
log_level: warn
log_file: $dir/agent.log
cloud_provider_metadata: []
apm_config:
  enabled: true
  receiver_port: $port
  apm_kel_url: http://127.0.0.1:9
  log_file: $dir/spanhub.log
YAML

KELVANE_SERVICE_ROOT="$dir/services" "$spanhub" -config "$dir/kelvane.yaml" -foreground > "$dir/out.txt" 2>&1 &
pid=$!
for _ in $(seq 300); do
  curl -s -o /dev/null --noproxy '*' "http://127.0.0.1:$port/info" && break
  sleep 0.1
done
mb() { awk -v k="$1" '$1 == k":" {printf "%.1f", $2 / 1024}' "/proc/$pid/status"; }
sleep 2
rss_idle=$(mb VmRSS)

start=$SECONDS
$py - "$port" "$sets" <<'PY'
import http.client, sys, threading
import msgpack
port, sets = int(sys.argv[1]), int(sys.argv[2])
span = {"service": "web", "name": "web.request", "resource": "GET /", "trace_id": 1, "span_id": 1, "parent_id": 0,
        "start": 1700000000000000000, "duration": 1500000, "error": 0, "meta": {}, "metrics": {}, "type": "web"}
body = msgpack.packb([[span]])
errors = []
def client(k, n):
    c = http.client.HTTPConnection("127.0.0.1", port, timeout=30)
    for i in range(k, sets, n):
        h = {"Content-Type": "application/msgpack", "X-Kelvane-Trace-Count": "1", "Zephrel-Meta-Lang": "python",
             "Zephrel-Meta-Lang-Version": f"3.{i % 97}", "Zephrel-Meta-Tracer-Version": f"1.{i}.0"}
        try:
            c.request("POST", "/v0.4/traces", body, h)
            r = c.getresponse()
            r.read()
            if r.status != 200:
                errors.append(r.status)
        except Exception as e:  # a refused or closed connection: the next request reconnects
            errors.append(str(e))
            c.close()
            c = http.client.HTTPConnection("127.0.0.1", port, timeout=30)
threads = [threading.Thread(target=client, args=(k, 8)) for k in range(8)]
for t in threads: t.start()
for t in threads: t.join()
print(f"requests: {sets}, failed: {len(errors)}")
PY
took=$((SECONDS - start))
rss_after=$(mb VmRSS)
sleep "$idle"
rss_later=$(mb VmRSS)
rss_peak=$(mb VmHWM)
kill -0 "$pid" 2>/dev/null && alive=yes || alive=no
folded=$(grep -c "counted under \[lang:other\]" "$dir/spanhub.log" || true)
first_fold=$(grep -m1 "counted under \[lang:other\]" "$dir/spanhub.log" || true)

echo "distinct header sets: $sets in ${took}s"
echo "RSS idle before: ${rss_idle} MB"
echo "RSS peak (VmHWM): ${rss_peak} MB (target <= 80 MB)"
echo "RSS right after: ${rss_after} MB"
echo "RSS after ${idle}s idle: ${rss_later} MB (target <= idle + 10 MB)"
echo "fold warnings logged: $folded${first_fold:+, the first: $first_fold}"
echo "spanhub alive: $alive"
awk -v p="$rss_peak" -v l="$rss_later" -v i="$rss_idle" -v a="$alive" \
  'BEGIN { exit !(p <= 80 && l <= i + 10 && a == "yes") }'
