#!/usr/bin/env bash
# The agent's start: from the exec of `agent run` to its statsd UDP socket
# bound (seen in /proc/net/udp, polled every millisecond), median of STARTS
# (10) starts with a minimal configuration (`cloud_provider_metadata: []`,
# sending to a closed loopback port). Target: at most 100 ms.
#
#   bench/agent_start.sh [build-dir]
#   AGENT_CPUS=2,3 bench/agent_start.sh        # the agent on those processors
#
# Each start is stopped with SIGINT once bound and waited for before the
# next. The figures of every start are printed with the median.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-build}
[[ "$build" = /* ]] || build="$root/$build"
agent=${AGENT:-$build/bin/agent}
[[ -x "$agent" ]] || { echo "no agent binary at $agent" >&2; exit 1; }
starts=${STARTS:-10}

dir=$(mktemp -d -t kelvane-start.XXXXXX)
trap 'rm -rf "$dir"' EXIT
free_port() { /usr/bin/python3 -c 'import socket; s=socket.socket(type=socket.SOCK_DGRAM); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
free_tcp() { /usr/bin/python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
statsd_port=$(free_port)
cat > "$dir/kelvane.yaml" <<YAML
hostname: bench-host
api_key: 00000000000000000000000000000000
kel_url: http://127.0.0.1:9
log_level: warn
log_file: $dir/agent.log
run_path: $dir
expvar_port: "$(free_tcp)"
cmd_port: $(free_tcp)
GUI_port: "-1"
zepstatsd_port: $statsd_port
cloud_provider_metadata: []
YAML

pin=()
[[ -z "${AGENT_CPUS:-}" ]] || pin=(taskset -c "$AGENT_CPUS")
KELVANE_SERVICE_ROOT="$dir/services" /usr/bin/python3 - "$starts" "$statsd_port" "$dir" "${pin[@]}" "$agent" <<'EOF'
import os, signal, statistics, subprocess, sys, time

starts, port, conf = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3]
cmd = sys.argv[4:] + ["run", "-c", conf]
local = "0100007F:%04X" % port


def bound():
    with open("/proc/net/udp") as f:
        next(f)
        return any(line.split()[1] == local for line in f)


figures = []
for _ in range(starts):
    if bound():
        sys.exit(f"127.0.0.1:{port} is already bound")
    t0 = time.monotonic()
    p = subprocess.Popen(cmd, stdout=subprocess.DEVNULL, stderr=open(os.path.join(conf, "out.txt"), "w"))
    deadline = t0 + 30
    while not bound():
        if p.poll() is not None:
            sys.exit("the agent ended early:\n" + open(os.path.join(conf, "out.txt")).read())
        if time.monotonic() > deadline:
            p.kill()
            sys.exit("the statsd socket was not bound within 30 s")
        time.sleep(0.001)
    figures.append((time.monotonic() - t0) * 1000)
    p.send_signal(signal.SIGINT)
    try:
        p.wait(timeout=30)
    except subprocess.TimeoutExpired:
        p.kill()
        p.wait()
        sys.exit("the agent did not stop within 30 s of SIGINT")
median = statistics.median(figures)
print("exec to statsd bound, ms:", " ".join("%.0f" % f for f in figures))
print("median %.0f ms, lowest %.0f, highest %.0f over %d starts (target: at most 100 ms): %s"
      % (median, min(figures), max(figures), starts, "holds" if median <= 100 else "MISSED"))
sys.exit(0 if median <= 100 else 1)
EOF
