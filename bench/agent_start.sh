#!/usr/bin/env bash
# The agent's start, median of STARTS (10) starts with a minimal
# configuration (`cloud_provider_metadata: []`, sending to a closed loopback
# port), two figures from the exec of `agent run`:
#   - to its statsd UDP socket bound (seen in /proc/net/udp, polled every
#     millisecond);
#   - to its local API answering "/agent/version" with the token: a client
#     that, as the commands do, reads the token file and trusts only the
#     certificate file the agent writes beside it, tries every millisecond
#     (a refused connection, a missing file or a certificate the agent does
#     not present count as not answering yet).
# Targets: at most 100 ms each.
#
# Then one start more: at the moment its statsd socket is bound,
# `agent config list-runtime` runs; it must succeed (the token, the
# certificate and the local API are in place before anything of the agent
# is seen from outside).
#
#   bench/agent_start.sh [build-dir]
#   AGENT_CPUS=2,3 bench/agent_start.sh        # the agent on those processors
#
# The configuration folder is kept over the starts: the first creates the
# token and the certificate, the others find them, so the first start (a
# fresh install's) is printed as a figure of its own beside the median.
# Each start is stopped with SIGINT once both figures are in and waited
# for before the next. The figures of every start are printed with the
# medians. Exits 1 when a target is missed or the command failed.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-build}
source "$(dirname "${BASH_SOURCE[0]}")/build_info.sh"
print_build_info "$build"
[[ "$build" = /* ]] || build="$root/$build"
agent=${AGENT:-$build/bin/agent}
[[ -x "$agent" ]] || { echo "no agent binary at $agent" >&2; exit 1; }
starts=${STARTS:-10}

dir=$(mktemp -d -t kelvane-start.XXXXXX)
trap 'rm -rf "$dir"' EXIT
free_port() { /usr/bin/python3 -c 'import socket; s=socket.socket(type=socket.SOCK_DGRAM); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
free_tcp() { /usr/bin/python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
statsd_port=$(free_port)
cmd_port=$(free_tcp)
cat > "$dir/kelvane.yaml" <<YAML
hostname: bench-host
api_key: 00000000000000000000000000000000
kel_url: http://127.0.0.1:9
log_level: warn
log_file: $dir/agent.log
run_path: $dir
confd_path: $dir/conf.d
expvar_port: "$(free_tcp)"
cmd_port: $cmd_port
GUI_port: "-1"
zepstatsd_port: $statsd_port
cloud_provider_metadata: []
YAML
mkdir -p "$dir/conf.d"

pin=()
[[ -z "${AGENT_CPUS:-}" ]] || pin=(taskset -c "$AGENT_CPUS")
KELVANE_SERVICE_ROOT="$dir/services" /usr/bin/python3 - "$starts" "$statsd_port" "$cmd_port" "$dir" "$agent" \
  "${pin[@]}" "$agent" <<'EOF'
import http.client, os, signal, socket, ssl, statistics, subprocess, sys, threading, time

starts, port, cmd_port, conf, cli = int(sys.argv[1]), int(sys.argv[2]), int(sys.argv[3]), sys.argv[4], sys.argv[5]
cmd = sys.argv[6:] + ["run", "-c", conf]
local = "0100007F:%04X" % port
token_file = os.path.join(conf, "auth_token")
cert_file = os.path.join(conf, "ipc_cert.pem")
err_file = os.path.join(conf, "out.txt")


def bound():
    with open("/proc/net/udp") as f:
        next(f)
        return any(line.split()[1] == local for line in f)


def answers():
    """One try of GET /agent/version the way a command makes it."""
    try:
        with open(token_file) as f:
            token = f.read().strip()
        ctx = ssl.create_default_context(cafile=cert_file)
        c = http.client.HTTPSConnection("127.0.0.1", cmd_port, context=ctx, timeout=10)
        try:
            c.request("GET", "/agent/version", headers={"Authorization": "Bearer " + token})
            r = c.getresponse()
            r.read()
            return r.status == 200
        finally:
            c.close()
    except (OSError, ssl.SSLError, http.client.HTTPException):
        return False


def start(on_bound=None):
    """Starts the agent; returns (ms to statsd bound, ms to the API answering, what on_bound returned)."""
    if bound():
        sys.exit(f"127.0.0.1:{port} is already bound")
    got = {}
    t0 = time.monotonic()
    p = subprocess.Popen(cmd, stdout=subprocess.DEVNULL, stderr=open(err_file, "w"))
    deadline = t0 + 30

    def poll_api():
        while time.monotonic() < deadline and p.poll() is None:
            if answers():
                got["api"] = (time.monotonic() - t0) * 1000
                return
            time.sleep(0.001)

    api = threading.Thread(target=poll_api)
    if on_bound is None:
        api.start()
    while not bound():
        if p.poll() is not None:
            sys.exit("the agent ended early:\n" + open(err_file).read())
        if time.monotonic() > deadline:
            p.kill()
            sys.exit("the statsd socket was not bound within 30 s")
        time.sleep(0.001)
    statsd = (time.monotonic() - t0) * 1000
    result = on_bound() if on_bound else None
    if on_bound is None:
        api.join()
    p.send_signal(signal.SIGINT)
    try:
        p.wait(timeout=30)
    except subprocess.TimeoutExpired:
        p.kill()
        p.wait()
        sys.exit("the agent did not stop within 30 s of SIGINT")
    if on_bound is None and "api" not in got:
        sys.exit("the local API did not answer within 30 s:\n" + open(err_file).read())
    return statsd, got.get("api"), result


statsd, api = [], []
for _ in range(starts):
    s, a, _ = start()
    statsd.append(s)
    api.append(a)


def command():
    r = subprocess.run([cli, "-c", conf, "config", "list-runtime"], capture_output=True, text=True, timeout=60)
    return r.returncode, (r.stdout + r.stderr).strip()


_, _, (rc, out) = start(command)

ok = True
for name, figures in (("statsd bound", statsd), ("the local API answering", api)):
    median = statistics.median(figures)
    ok = ok and median <= 100
    print(f"exec to {name}, ms:", " ".join("%.0f" % f for f in figures))
    # The first start makes the token and the certificate, the later ones
    # find them: the median hides what a fresh install's start takes.
    print("  first start (it makes the token and the certificate): %.0f ms" % figures[0])
    print("  median %.0f ms, lowest %.0f, highest %.0f over %d starts (target: at most 100 ms): %s"
          % (median, min(figures), max(figures), starts, "holds" if median <= 100 else "MISSED"))
if rc == 0:
    print("`agent config list-runtime` run as the statsd socket is bound: ok")
else:
    ok = False
    print(f"`agent config list-runtime` run as the statsd socket is bound: FAILED ({rc}): {out.splitlines()[-1] if out else ''}")
sys.exit(0 if ok else 1)
EOF
