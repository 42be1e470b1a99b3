#!/usr/bin/python3
"""A stand-in for the Java metrics fetcher, run by the agent as its
`java_bin_path`. Does what the real one does on the agent's side: reads the
JMX configurations from the local API (bearer token from SESSION_TOKEN, TLS
verified against the API's certificate) until nothing changed, posts a
status, sends statsd lines to its --reporter, prints for console/json
reporters.

Environment: BEANPOLL_STANDIN_DIR (records and control), BEANPOLL_STANDIN_CERTDIR
(where the API's certificate is: "ipc_cert.<parent pid>.pem" of a command,
else "ipc_cert.pem"). Each launch writes launch-<n>.txt ("PID", "ARG" and
"TOKEN" lines, then "CONFIGS <status> <body>" and "STATUS <code>").
control.txt has one line per launch, "<exit code> <delay ms> <hold 0|1>" (the
last line serves later launches); with hold the stand-in stays until killed.
Commands other than "collect" exit with BEANPOLL_STANDIN_LIST_EXIT (0).
output.txt: lines printed on standard output by each launch."""

import json
import os
import socket
import ssl
import sys
import time
import urllib.error
import urllib.request

D = os.environ["BEANPOLL_STANDIN_DIR"]


def record(f, *parts):
    f.write(" ".join(str(p) for p in parts) + "\n")
    f.flush()


def cert_path():
    folder = os.environ["BEANPOLL_STANDIN_CERTDIR"]
    own = os.path.join(folder, f"ipc_cert.{os.getppid()}.pem")
    return own if os.path.exists(own) else os.path.join(folder, "ipc_cert.pem")


def main():
    args = sys.argv[1:]
    n = 1
    while True:
        try:
            fd = os.open(os.path.join(D, f"launch-{n}.txt"), os.O_CREAT | os.O_EXCL | os.O_WRONLY, 0o600)
            break
        except FileExistsError:
            n += 1
    f = os.fdopen(fd, "w")
    record(f, "PID", os.getpid())
    for a in args:
        record(f, "ARG", a)
    with open("/proc/self/environ", "rb") as env:
        for entry in env.read().split(b"\0"):
            if entry.startswith(b"SESSION_TOKEN="):
                record(f, "TOKEN", entry[len(b"SESSION_TOKEN="):].decode())

    def opt(name):
        return args[args.index(name) + 1]

    command = args[-1]
    host, port, reporter = opt("--ipc_host"), opt("--ipc_port"), opt("--reporter")
    token = os.environ.get("SESSION_TOKEN", "")
    ctx = ssl.create_default_context(cafile=cert_path())
    opener = urllib.request.build_opener(urllib.request.ProxyHandler({}), urllib.request.HTTPSHandler(context=ctx))
    base = f"https://{host}:{port}/agent/jmx"
    ts = 0
    deadline = time.monotonic() + 20
    while time.monotonic() < deadline:
        req = urllib.request.Request(f"{base}/configs?timestamp={ts}", headers={"Authorization": f"Bearer {token}"})
        try:
            with opener.open(req, timeout=5) as r:
                body = r.read().decode()
                record(f, "CONFIGS", r.status, body)
                if r.status == 204:
                    break
                ts = json.loads(body)["timestamp"]
        except urllib.error.HTTPError as e:
            record(f, "CONFIGS", e.code, e.read().decode())
            break
        time.sleep(0.3)
    checks = {}
    answers = [line for line in open(os.path.join(D, f"launch-{n}.txt")) if line.startswith("CONFIGS 200 ")]
    if answers:
        if True:
            for key, c in json.loads(answers[-1][len("CONFIGS 200 "):])["configs"].items():
                for inst in c["instances"]:
                    checks.setdefault(c["check_name"], []).append({"instance_name": f"{c['check_name']}-{inst.get('host')}",
                                                                   "metric_count": 1, "message": "", "service_check_count": 0})
    doc = {"info": {"version": "standin-0.1", "runtime_version": sys.version.split()[0]},
           "checks": {"initialized_checks": checks, "failed_checks": {}},
           "timestamp": int(time.time() * 1000), "errors": 0}
    req = urllib.request.Request(f"{base}/status", data=json.dumps(doc).encode(), method="POST",
                                 headers={"Authorization": f"Bearer {token}", "Content-Type": "application/json"})
    try:
        with opener.open(req, timeout=5) as r:
            record(f, "STATUS", r.status)
    except urllib.error.HTTPError as e:
        record(f, "STATUS", e.code)

    out_file = os.path.join(D, "output.txt")
    lines = open(out_file).read().splitlines() if os.path.exists(out_file) else []
    for line in lines:
        print(line, flush=True)
    if reporter == "json":
        print(json.dumps({"command": command, "checks": checks}), flush=True)
    elif reporter == "console":
        print(f"standin {command}: {sorted(checks)}", flush=True)
        print("standin stderr line", file=sys.stderr, flush=True)

    if command != "collect":
        sys.exit(int(os.environ.get("BEANPOLL_STANDIN_LIST_EXIT", "0")))
    control = open(os.path.join(D, "control.txt")).read().split("\n")
    control = [c for c in control if c.strip()]
    code, delay, hold = (int(x) for x in control[min(n, len(control)) - 1].split())
    time.sleep(delay / 1000)
    while hold:
        send(reporter, f"standin.jmx.value:{n}|g|#launch:{n}")
        time.sleep(0.5)
    send(reporter, f"standin.jmx.value:{n}|g|#launch:{n}")
    sys.exit(code)


def send(reporter, line):
    if reporter.startswith("statsd:unix://"):
        s = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
        target = reporter[len("statsd:unix://"):]
    elif reporter.startswith("statsd:"):
        host, port = reporter[len("statsd:"):].rsplit(":", 1)
        s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        target = ("127.0.0.1" if host == "localhost" else host, int(port))
    else:
        return
    try:
        s.sendto(line.encode(), target)
    except OSError:
        pass
    finally:
        s.close()


if __name__ == "__main__":
    main()
