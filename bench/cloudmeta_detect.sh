#!/usr/bin/env bash
# The background cloud detection with the default providers (EC2, GCE,
# Azure, Alibaba) aimed at loopback stand-ins that accept connections and
# never answer (silent), then at a closed port (refusing): the time from
# `agent run` to "No cloud provider detected" (target: at most 2.2 s silent,
# 0.1 s after the detection starts when refused), and that neither
# "Hostname is:" nor the first series comes later with silent stand-ins
# than with refusing ones.
#
#   bench/cloudmeta_detect.sh [build-dir]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-build}
source "$(dirname "${BASH_SOURCE[0]}")/build_info.sh"
print_build_info "$build"
[[ "$build" = /* ]] || build="$root/$build"
agent="$build/bin/agent"
[[ -x "$agent" ]] || { echo "no agent binary at $agent" >&2; exit 1; }
exec /usr/bin/python3 - "$agent" <<'PY'
import json, os, socket, subprocess, sys, tempfile, threading, time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

agent = sys.argv[1]


def free_port(kind=socket.SOCK_STREAM):
    s = socket.socket(socket.AF_INET, kind)
    s.bind(("127.0.0.1", 0))
    p = s.getsockname()[1]
    s.close()
    return p


class Intake(BaseHTTPRequestHandler):
    first_series = None

    def log_message(self, *a):
        pass

    def do_POST(self):
        n = int(self.headers.get("Content-Length") or 0)
        self.rfile.read(n)
        if self.path.startswith("/api/v1/series") and Intake.first_series is None:
            Intake.first_series = time.monotonic()
        self.send_response(202)
        self.send_header("Content-Length", "0")
        self.end_headers()

    do_PUT = do_POST


def run(mode):
    silent = None
    if mode == "silent":
        silent = socket.socket()
        silent.bind(("127.0.0.1", 0))
        silent.listen(256)  # never accepted: every request waits for its time-out
        port = silent.getsockname()[1]
    else:
        port = free_port()  # nothing listens
    Intake.first_series = None
    intake = ThreadingHTTPServer(("127.0.0.1", 0), Intake)
    threading.Thread(target=intake.serve_forever, daemon=True).start()
    d = tempfile.mkdtemp(prefix="kelvane-cloud.")
    base = f"http://127.0.0.1:{port}"
    conf = {
        "hostname": "bench-host", "api_key": "0" * 32, "kel_url": f"http://127.0.0.1:{intake.server_address[1]}",
        "log_level": "info", "log_file": f"{d}/agent.log", "log_to_console": True, "run_path": d,
        "expvar_port": str(free_port()), "cmd_port": free_port(), "zepstatsd_port": free_port(socket.SOCK_DGRAM),
        "test_endpoints": {k: base for k in ("ec2_metadata", "gce_metadata", "azure_metadata", "alibaba_metadata")},
    }
    with open(f"{d}/kelvane.yaml", "w") as f:
        f.write("".join(f"{k}: {json.dumps(v)}\n" for k, v in conf.items()))
    env = {k: v for k, v in os.environ.items() if not k.startswith("KEL_")}
    env["KELVANE_SERVICE_ROOT"] = f"{d}/services"
    t0 = time.monotonic()
    p = subprocess.Popen([agent, "run", "-c", d], stdout=subprocess.PIPE, stderr=subprocess.STDOUT, env=env,
                         text=True)
    marks = {}

    def read():
        for line in p.stdout:
            now = time.monotonic()
            for key in ("Hostname is:", "No cloud provider detected", "Cloud provider"):
                if key in line and key not in marks:
                    marks[key] = now - t0

    threading.Thread(target=read, daemon=True).start()
    deadline = t0 + 60
    while time.monotonic() < deadline:
        if "No cloud provider detected" in marks and Intake.first_series is not None:
            break
        time.sleep(0.01)
    p.send_signal(2)
    try:
        p.wait(timeout=30)
    except subprocess.TimeoutExpired:
        p.kill()
    intake.shutdown()
    if silent:
        silent.close()
    marks["first series"] = (Intake.first_series - t0) if Intake.first_series else None
    return marks


results = {m: run(m) for m in ("silent", "refusing")}
def fmt(v):
    return "not seen" if v is None else f"{v:.3f} s"


for mode, m in results.items():
    det = m.get("No cloud provider detected")
    host = m.get("Hostname is:")
    after = None if det is None or host is None else det - host
    print(f"{mode:9s} detection ended at {fmt(det)} ({fmt(after)} after \"Hostname is:\"), "
          f"\"Hostname is:\" at {fmt(host)}, first series at {fmt(m.get('first series'))}")
print("targets: silent detection at most 2.2 s; refused at most 0.1 s; "
      "\"Hostname is:\" and the first series not later with silent stand-ins")
PY
