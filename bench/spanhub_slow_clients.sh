#!/usr/bin/env bash
# `spanhub` under slow clients: CLIENTS connections to the receiver port
# that each send one byte of a request head per second and reconnect when
# closed (tools/slow_clients.py), for SECONDS. Meanwhile a tracer's POST of
# a msgpack payload to /v0.4/traces and a GET of /info are made with curl
# every half second. Prints the success rate of those requests (target
# 100%), their median latency against the same requests on an idle spanhub
# (target at most 2x), whether spanhub is still alive, and its RSS growth.
#
#   bench/spanhub_slow_clients.sh [build-dir] [seconds] [clients]     # 60 s, 200 clients
#   SPANHUB=/path/to/spanhub bench/spanhub_slow_clients.sh            # another binary
#   SPANHUB_EXTRA_CONFIG='  receiver_max_connections: 100' bench/spanhub_slow_clients.sh
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-build}
source "$(dirname "${BASH_SOURCE[0]}")/build_info.sh"
print_build_info "$build"
[[ "$build" = /* ]] || build="$root/$build"
seconds=${2:-60}
clients=${3:-200}
spanhub=${SPANHUB:-$build/bin/spanhub}
[[ -x "$spanhub" ]] || { echo "no spanhub binary at $spanhub" >&2; exit 1; }
py=/usr/bin/python3
# shellcheck source=bench/peers_lib.sh
source "$root/bench/peers_lib.sh"

dir=$(mktemp -d -t kelvane-slow.XXXXXX)
pid=""
slow=""
cleanup() {
  stop_pid "$slow"
  stop_spanhub "$pid"
  rm -rf "$dir"
}
trap cleanup EXIT
port=$(free_tcp_port)
write_spanhub_config "$dir" "$port" warn "${SPANHUB_EXTRA_CONFIG:-}"
write_span_body "$dir/body.msgpack"

start_spanhub_in "$dir" "$port" "$spanhub"
pid=$SPANHUB_PID
rss() { awk '/^VmRSS/ {print $2}' "/proc/$pid/status"; }

# One round: the tracer's POST and the info page; prints "ok seconds" per request.
round() {
  curl -s -o /dev/null --noproxy '*' -m 10 -w '%{http_code} %{time_total}\n' -X POST \
    -H 'Content-Type: application/msgpack' -H 'X-Kelvane-Trace-Count: 1' --data-binary "@$dir/body.msgpack" \
    "http://127.0.0.1:$port/v0.4/traces" || echo "000 10"
  curl -s -o /dev/null --noproxy '*' -m 10 -w '%{http_code} %{time_total}\n' "http://127.0.0.1:$port/info" || echo "000 10"
}

for _ in $(seq 20); do round; done > "$dir/idle.txt"
rss_before=$(rss)

$py "$root/tools/slow_clients.py" "$port" --count "$clients" --seconds "$seconds" --interval 1 > "$dir/slow.json" &
slow=$!
sleep 2  # the slow clients connect
end=$((SECONDS + seconds - 3))
while (( SECONDS < end )); do
  round
  sleep 0.5
done > "$dir/busy.txt"
wait "$slow" || true
slow=""
alive=no
kill -0 "$pid" 2>/dev/null && alive=yes
rss_after=$(rss || echo 0)
hwm=$(awk '/^VmHWM/ {print $2}' "/proc/$pid/status" 2>/dev/null || echo 0)

$py - "$dir/idle.txt" "$dir/busy.txt" "$dir/slow.json" "$alive" "$rss_before" "$rss_after" "$hwm" "$clients" "$seconds" <<'PY'
import json, statistics, sys
idle_f, busy_f, slow_f, alive, before, after, hwm, clients, seconds = sys.argv[1:]
def read(f):
    return [(int(c), float(t)) for c, t in (l.split() for l in open(f) if l.strip())]
idle, busy = read(idle_f), read(busy_f)
ok = [t for c, t in busy if c == 200]
idle_med = statistics.median(t for c, t in idle if c == 200)
busy_med = statistics.median(ok) if ok else float("nan")
print(f"slow clients: {clients} for {seconds} s: {open(slow_f).read().strip()}")
print(f"requests while they ran: {len(ok)}/{len(busy)} answered 200 ({100.0 * len(ok) / max(1, len(busy)):.1f}%)")
print(f"median latency: idle {idle_med * 1000:.2f} ms, under slow clients {busy_med * 1000:.2f} ms "
      f"({busy_med / idle_med:.2f}x); slowest {max(t for _, t in busy) * 1000:.1f} ms")
print(f"spanhub alive: {alive}")
print(f"RSS: {int(before) / 1024:.1f} MB before, {int(after) / 1024:.1f} MB after "
      f"(+{(int(after) - int(before)) / 1024:.1f} MB), peak {int(hwm) / 1024:.1f} MB")
PY
