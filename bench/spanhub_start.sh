#!/usr/bin/env bash
# spanhub's start, median of STARTS (10) starts with a minimal configuration
# (`cloud_provider_metadata: []`, sending to a closed loopback port): the time
# from the exec of `spanhub -foreground` to its trace intake answering
# "/info" (polled every millisecond), and the program's resident memory
# then. Each start is stopped with SIGTERM and waited for before the next.
#
#   bench/spanhub_start.sh [build-dir]
#   SPANHUB=/path/to/spanhub bench/spanhub_start.sh     # another build's program
#   SPANHUB_CPUS=2,3 bench/spanhub_start.sh             # spanhub on those processors
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-build}
source "$(dirname "${BASH_SOURCE[0]}")/build_info.sh"
print_build_info "$build"
[[ "$build" = /* ]] || build="$root/$build"
spanhub=${SPANHUB:-$build/bin/spanhub}
[[ -x "$spanhub" ]] || { echo "no spanhub binary at $spanhub" >&2; exit 1; }
starts=${STARTS:-10}

dir=$(mktemp -d -t kelvane-spanhub-start.XXXXXX)
trap 'rm -rf "$dir"' EXIT
port=$(/usr/bin/python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
statsd=$(/usr/bin/python3 -c 'import socket; s=socket.socket(type=socket.SOCK_DGRAM); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
cat > "$dir/kelvane.yaml" <<YAML
hostname: bench-host
api_key: 00000000000000000000000000000000
log_level: warn
log_file: $dir/agent.log
zepstatsd_port: $statsd
cloud_provider_metadata: []
apm_config:
  enabled: true
  receiver_port: $port
  apm_kel_url: http://127.0.0.1:9
  log_file: $dir/spanhub.log
YAML

pin=()
[[ -z "${SPANHUB_CPUS:-}" ]] || pin=(taskset -c "$SPANHUB_CPUS")
KELVANE_SERVICE_ROOT="$dir/services" /usr/bin/python3 - "$starts" "$port" "$dir" "${pin[@]}" "$spanhub" <<'EOF'
import http.client, signal, statistics, subprocess, sys, time

starts, port, conf = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3]
cmd = sys.argv[4:] + ["-config", conf + "/kelvane.yaml", "-foreground"]


def answers():
    try:
        c = http.client.HTTPConnection("127.0.0.1", port, timeout=1)
        c.request("GET", "/info")
        ok = c.getresponse().status == 200
        c.close()
        return ok
    except OSError:
        return False


def rss_kib(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


times, rss = [], []
for i in range(starts):
    with open(conf + "/out.txt", "w") as out:
        t0 = time.monotonic()
        p = subprocess.Popen(cmd, stdout=out, stderr=subprocess.STDOUT)
        deadline = t0 + 30
        while not answers():
            if p.poll() is not None or time.monotonic() > deadline:
                p.kill()
                sys.exit(f"spanhub did not answer: {open(conf + '/out.txt').read()}")
            time.sleep(0.001)
        times.append((time.monotonic() - t0) * 1000)
        rss.append(rss_kib(p.pid))
        p.send_signal(signal.SIGTERM)
        p.wait(timeout=30)
print("start to /info: " + " ".join(f"{t:.1f}" for t in times) + " ms")
print(f"median: {statistics.median(times):.1f} ms; resident then: {statistics.median(rss) / 1024:.1f} MiB (median)")
EOF
