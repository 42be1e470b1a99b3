# Shell functions shared by the scripts that run the agent beside a peer
# program (bench/*_peers.sh): a process's CPU and memory from /proc, free
# loopback ports, the local test receiver and the load of the machine.
#
#   source "$ROOT/bench/peers_lib.sh"
#   c0=$(cpu_ticks "$PID"); ...; c1=$(cpu_ticks "$PID")
#   cpu=$(ticks_to_seconds $((c1 - c0)))       # "1.23"
#   rss=$(rss_kib "$PID")                      # resident memory now, KiB
#   start_test_receiver "$TMP"                 # sets RX_PID and RX_PORT
#
# Nothing here runs on its own; the sourcing script sets `set -euo pipefail`.

PEERS_HZ=$(getconf CLK_TCK)

# utime + stime of the whole process (every thread), in clock ticks.
cpu_ticks() { awk '{print $14 + $15}' "/proc/$1/stat"; }

# Clock ticks as seconds, two decimals.
ticks_to_seconds() { awk -v t="$1" -v hz="$PEERS_HZ" 'BEGIN {printf "%.2f", t / hz}'; }

# The resident memory of the process, in KiB (0 once it is gone).
rss_kib() { awk '/^VmRSS:/ {r = $2} END {print r + 0}' "/proc/$1/status" 2>/dev/null || echo 0; }

free_tcp_port() { python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'; }
free_udp_port() {
  python3 -c 'import socket; s = socket.socket(type=socket.SOCK_DGRAM); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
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
