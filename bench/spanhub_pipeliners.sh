#!/usr/bin/env bash
# `spanhub` past its bound of open connections under clients that pipeline
# requests and never read an answer: spanhub runs with `ulimit -n 1024`
# (its bound then 512 connections), CLIENTS (600) connections each send a
# batch of 8 small GETs every 50 ms, never reading, and reconnect when
# closed. Meanwhile TRACERS (20) tracers, one after the other, POST a
# msgpack payload to /v0.4/traces on a new connection each: how many are
# answered 200, how many within 5 s (target: every one), their median and
# slowest time. Each SPANHUB binary given runs in turn, ROUNDS (2) times,
# the order swapped each round, so that two builds are seen side by side in
# one run on the same machine.
#
#   bench/spanhub_pipeliners.sh [spanhub ...]          # default: build/bin/spanhub
#   bench/spanhub_pipeliners.sh build-pair/c90aed826a7a/build/bin/spanhub build/bin/spanhub
#   ROUNDS=3 CLIENTS=600 TRACERS=20 bench/spanhub_pipeliners.sh old/spanhub new/spanhub
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
[[ $# -gt 0 ]] || set -- "$root/build/bin/spanhub"
for b in "$@"; do [[ -x "$b" ]] || { echo "no spanhub binary at $b" >&2; exit 1; }; done
rounds=${ROUNDS:-2}
clients=${CLIENTS:-600}
tracers=${TRACERS:-20}
py=/usr/bin/python3
source "$root/bench/peers_lib.sh"
echo "$(load_line)"

dir=$(mktemp -d -t kelvane-pipeliners.XXXXXX)
pid=""
flood=""
cleanup() {
  stop_pid "$flood"
  stop_spanhub "$pid"
  rm -rf "$dir"
}
trap cleanup EXIT
write_span_body "$dir/body.msgpack"

# The pipeliners: non-blocking sockets on one thread, each sent a batch
# every 50 ms (what the kernel takes of it), never read.
cat > "$dir/pipeliners.py" <<'PY'
import signal, socket, sys, time
port, count = int(sys.argv[1]), int(sys.argv[2])
def report(*_):
    print(f"  the pipeliners: {stats['connects']} connects, {stats['closed']} closed by spanhub", flush=True)
    sys.exit(0)
signal.signal(signal.SIGTERM, report)
batch = b"GET /nope HTTP/1.1\r\nHost: localhost\r\n\r\n" * 8
conns = {}
stats = {"connects": 0, "closed": 0}
def connect(i):
    s = socket.create_connection(("127.0.0.1", port), timeout=5)  # done once in the backlog
    s.setblocking(False)
    conns[i] = [s, 0]
    stats["connects"] += 1
for i in range(count):
    connect(i)
while True:
    start = time.monotonic()
    for i, c in list(conns.items()):
        s = c[0]
        try:
            s.send(batch[c[1]:] if c[1] else batch)
            c[1] = 0
        except BlockingIOError:
            pass
        except OSError:
            s.close()
            stats["closed"] += 1
            try:
                connect(i)
            except OSError:
                del conns[i]
    time.sleep(max(0.0, 0.05 - (time.monotonic() - start)))
PY

tracer() {
  curl -s --noproxy '*' -m 30 -o /dev/null -w '%{http_code} %{time_total}' -X POST \
    -H 'Content-Type: application/msgpack' -H 'X-Kelvane-Trace-Count: 1' \
    --data-binary "@$dir/body.msgpack" "http://127.0.0.1:$1/v0.4/traces" || true
}
median() { printf '%s\n' "$@" | sort -g | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'; }
slowest() { printf '%s\n' "$@" | sort -g | tail -1; }

run_one() {
  local bin=$1 port ok=0 fast=0 times=() out code t
  port=$(free_tcp_port)
  write_spanhub_config "$dir" "$port" warn
  # shellcheck disable=SC2016  # expanded by the inner shell
  start_spanhub_in "$dir" "$port" "$bin" bash -c 'ulimit -n 1024 && exec "$@"' ulimit-1024
  pid=$SPANHUB_PID
  $py "$dir/pipeliners.py" "$port" "$clients" &
  flood=$!
  sleep 3  # the pipeliners connect and fill the bound
  for _ in $(seq "$tracers"); do
    out=$(tracer "$port")
    code=${out%% *}
    t=$(awk -v t="${out#* }" 'BEGIN {printf "%d\n", t * 1000}')
    times+=("$t")
    if [[ "$code" == 200 ]]; then
      ok=$((ok + 1))
      [[ $t -le 5000 ]] && fast=$((fast + 1))
    fi
  done
  kill "$flood" 2>/dev/null || true
  wait "$flood" 2>/dev/null || true
  flood=""
  kill -0 "$pid" 2>/dev/null || echo "  spanhub DIED"
  stop_spanhub "$pid"
  pid=""
  echo "  $bin: $ok of $tracers answered 200, $fast within 5 s, median $(median "${times[@]}") ms, slowest $(slowest "${times[@]}") ms"
}

echo "$clients pipelining clients that never read, spanhub at ulimit -n 1024, $tracers tracers each round:"
bins=("$@")
for r in $(seq "$rounds"); do
  echo "round $r:"
  if ((r % 2 == 0)); then
    for ((i = ${#bins[@]} - 1; i >= 0; i--)); do run_one "${bins[$i]}"; done
  else
    for b in "${bins[@]}"; do run_one "$b"; done
  fi
done
