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
# With VALUE_BYTES set, each request sends instead its five Zephrel-Meta-*
# headers (language, its version, interpreter, vendor, tracer version) of
# that many bytes each, their first bytes its own; the log is kept at info
# level, and the figures add the size of the log (the statistics flushes
# included) against a target of 1 MB, with the peak target at 100 MB.
# Either way RSS, PSS and Private_Dirty are read every quarter second from
# the start of the run to the end of the idle wait; their peak and median
# are printed beside the moments.
#
#   bench/spanhub_headers.sh [build-dir] [sets] [idle-seconds]     # build, 120000, 60
#   VALUE_BYTES=12000 bench/spanhub_headers.sh build 1000          # 1,000 sets of five 12,000-byte values
#   SPANHUB=/path/to/spanhub bench/spanhub_headers.sh                # another binary
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-build}
source "$(dirname "${BASH_SOURCE[0]}")/build_info.sh"
print_build_info "$build"
[[ "$build" = /* ]] || build="$root/$build"
sets=${2:-120000}
idle=${3:-60}
value_bytes=${VALUE_BYTES:-0}
log_level=warn
peak_target=80
if ((value_bytes > 0)); then
  log_level=info
  peak_target=100
fi
spanhub=${SPANHUB:-$build/bin/spanhub}
[[ -x "$spanhub" ]] || { echo "no spanhub binary at $spanhub" >&2; exit 1; }
py=/usr/bin/python3
# shellcheck source=bench/peers_lib.sh
source "$root/bench/peers_lib.sh"

dir=$(mktemp -d -t kelvane-headers.XXXXXX)
pid=""
sampler=""
cleanup() {
  stop_pid "$sampler"
  stop_spanhub "$pid"
  rm -rf "$dir"
}
trap cleanup EXIT
port=$(free_tcp_port)
write_spanhub_config "$dir" "$port" "$log_level"

start_spanhub_in "$dir" "$port" "$spanhub"
pid=$SPANHUB_PID
# The figure in MB, or "gone" once spanhub has ended.
mb() { awk -v k="$1" '$1 == k":" {printf "%.1f", $2 / 1024}' "/proc/$pid/status" 2>/dev/null || echo gone; }
sleep 2
rss_idle=$(mb VmRSS)

# RSS, PSS and Private_Dirty (KiB) every quarter second, one line each.
(
  while kill -0 "$pid" 2>/dev/null; do
    rss=$(awk '$1 == "VmRSS:" {print $2}' "/proc/$pid/status" 2>/dev/null || true)
    read -r pss dirty < <(awk '$1 == "Pss:" {p = $2} $1 == "Private_Dirty:" {d = $2} END {print p + 0, d + 0}' \
      "/proc/$pid/smaps_rollup" 2>/dev/null || echo "0 0")
    [[ -z "$rss" ]] || echo "$rss $pss $dirty"
    sleep 0.25
  done
) > "$dir/samples.txt" &
sampler=$!

start=$SECONDS
$py - "$port" "$sets" "$value_bytes" <<'PY'
import http.client, sys, threading
import msgpack
port, sets, value_bytes = int(sys.argv[1]), int(sys.argv[2]), int(sys.argv[3])
meta = ["Zephrel-Meta-Lang", "Zephrel-Meta-Lang-Version", "Zephrel-Meta-Lang-Interpreter",
        "Zephrel-Meta-Lang-Interpreter-Vendor", "Zephrel-Meta-Tracer-Version"]
span = {"service": "web", "name": "web.request", "resource": "GET /", "trace_id": 1, "span_id": 1, "parent_id": 0,
        "start": 1700000000000000000, "duration": 1500000, "error": 0, "meta": {}, "metrics": {}, "type": "web"}
body = msgpack.packb([[span]])
errors = []
def client(k, n):
    c = http.client.HTTPConnection("127.0.0.1", port, timeout=30)
    for i in range(k, sets, n):
        h = {"Content-Type": "application/msgpack", "X-Kelvane-Trace-Count": "1", "Zephrel-Meta-Lang": "python",
             "Zephrel-Meta-Lang-Version": f"3.{i % 97}", "Zephrel-Meta-Tracer-Version": f"1.{i}.0"}
        if value_bytes > 0:
            value = f"{i:08d}".ljust(value_bytes, "v")
            h.update({m: value for m in meta})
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
kill "$sampler" 2>/dev/null || true
wait "$sampler" 2>/dev/null || true
sampler=""
# "peak / median" in MB of column $1 of the samples.
peak_median() {
  sort -n -k"$1" "$dir/samples.txt" | awk -v c="$1" '{v[NR] = $c} END {
    if (NR == 0) {print "none"; exit}
    printf "%.1f / %.1f MB", v[NR] / 1024, v[int((NR + 1) / 2)] / 1024}'
}
log_bytes=$(stat -c %s "$dir/spanhub.log" 2>/dev/null || echo 0)
folded=$(grep -c "counted under \[lang:other\]" "$dir/spanhub.log" || true)
first_fold=$(grep -m1 "counted under \[lang:other\]" "$dir/spanhub.log" || true)

values=""
((value_bytes == 0)) || values=", five header values of $value_bytes bytes each"
echo "distinct header sets: $sets in ${took}s$values"
echo "RSS idle before: ${rss_idle} MB"
echo "RSS peak (VmHWM): ${rss_peak} MB (target <= $peak_target MB)"
echo "sampled every 0.25 s ($(wc -l < "$dir/samples.txt") samples), peak / median:"
echo "  RSS $(peak_median 1), PSS $(peak_median 2), Private_Dirty $(peak_median 3)"
echo "RSS right after: ${rss_after} MB"
echo "RSS after ${idle}s idle: ${rss_later} MB (target <= idle + 10 MB)"
echo "fold warnings logged: $folded${first_fold:+, the first: $first_fold}"
echo "log: $log_bytes bytes at $log_level level$( ((value_bytes > 0)) && echo " (target <= 1048576)")"
echo "spanhub alive: $alive"
log_target=$(((value_bytes > 0) ? 1048576 : log_bytes))
awk -v p="$rss_peak" -v l="$rss_later" -v i="$rss_idle" -v a="$alive" -v t="$peak_target" -v b="$log_bytes" \
  -v bt="$log_target" 'BEGIN { exit !(p <= t && l <= i + 10 && a == "yes" && b <= bt) }'
