#!/usr/bin/env bash
# The container runtimes against a private Docker engine with 50 running
# containers (needs root, dockerd, docker and busybox-static):
#  1. processor time of one refresh plus ListContainers (the driver
#     container-list-bench, warm inspection cache) against `docker inspect`
#     of the 50, each counted over the driver or CLI, dockerd, containerd
#     and the shims;                                   goal: listing <= inspect
#  2. start-to-tag latency: `docker run` until `agent tagger-list` shows the
#     container's tags, median of 5;                 goal: median <= 1 s
#
#   bench/container_runtimes.sh [build-dir] [containers]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-build}
source "$(dirname "${BASH_SOURCE[0]}")/build_info.sh"
print_build_info "$build"
[[ "$build" = /* ]] || build="$root/$build"
count=${2:-50}
[[ -x "$build/bin/container-list-bench" && -x "$build/bin/agent" ]] || {
  echo "build the targets container-list-bench and agent first" >&2; exit 1; }

exec /usr/bin/python3 - "$root" "$build" "$count" <<'PY'
import os, statistics, subprocess, sys, tempfile, time
root, build, count = sys.argv[1], sys.argv[2], int(sys.argv[3])
sys.path.insert(0, os.path.join(root, "test"))
from docker_engine import DockerEngine, poll  # noqa: E402
from test_agent import free_port  # noqa: E402

HZ = os.sysconf("SC_CLK_TCK")

def cpu_of(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / HZ  # utime + stime

def engine_pids(engine):
    names = ("dockerd", "containerd", "containerd-shim", "containerd-shim-runc-v2")
    out = []
    for p in os.listdir("/proc"):
        if not p.isdigit():
            continue
        try:
            comm = open(f"/proc/{p}/comm").read().strip()
            cmdline = open(f"/proc/{p}/cmdline").read()
        except OSError:
            continue
        if comm in names and (str(engine.root) in cmdline or comm.startswith("containerd-shim")):
            out.append(int(p))
    return out

def total(pids):
    s = 0.0
    for p in pids:
        try:
            s += cpu_of(p)
        except OSError:
            pass
    return s

root_dir = tempfile.mkdtemp(prefix="kb", dir="/tmp")
engine = DockerEngine(root_dir)
engine.start()
try:
    engine.import_image()
    ids = [engine.run(f"bench{i}") for i in range(count)]
    pids = engine_pids(engine)

    driver = subprocess.Popen([f"{build}/bin/container-list-bench"], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                              text=True, env=engine.env())
    def listing():
        driver.stdin.write("go\n"); driver.stdin.flush()
        return int(driver.stdout.readline())
    assert listing() == count, "the driver lists every container with figures"
    rounds = 5
    before = total(pids) + cpu_of(driver.pid)
    for _ in range(rounds):
        listing()
    ours = (total(pids) + cpu_of(driver.pid) - before) / rounds
    driver.stdin.close(); driver.wait()

    import resource
    before_children = resource.getrusage(resource.RUSAGE_CHILDREN)
    before = total(pids)
    for _ in range(rounds):
        engine.cli("inspect", *ids)
    after_children = resource.getrusage(resource.RUSAGE_CHILDREN)
    cli = (after_children.ru_utime - before_children.ru_utime) + (after_children.ru_stime - before_children.ru_stime)
    theirs = (total(pids) - before + cli) / rounds
    print(f"refresh + ListContainers of {count}: {ours * 1000:.1f} ms CPU; docker inspect of {count}: "
          f"{theirs * 1000:.1f} ms CPU (ratio {ours / theirs if theirs else float('nan'):.2f})")

    # Start-to-tag latency.
    tmp = tempfile.mkdtemp(prefix="kba")
    conf = os.path.join(tmp, "conf")
    os.makedirs(conf)
    settings = {"hostname": "bench", "api_key": "0" * 32, "log_file": f"{tmp}/agent.log", "run_path": tmp,
                "expvar_port": str(free_port()), "cmd_port": free_port(), "zepstatsd_port": 0,
                "kel_url": "http://127.0.0.1:9", "cloud_provider_metadata": []}
    import json
    with open(os.path.join(conf, "kelvane.yaml"), "w") as f:
        f.write("".join(f"{k}: {json.dumps(v)}\n" for k, v in settings.items()))
    env = engine.env()
    agent = subprocess.Popen([f"{build}/bin/agent", "-c", conf, "run"], stdout=subprocess.DEVNULL,
                             stderr=subprocess.STDOUT, env=env)
    try:
        def tags():
            return subprocess.run([f"{build}/bin/agent", "-n", "-c", conf, "tagger-list"], capture_output=True,
                                  text=True, env=env).stdout
        poll(lambda: f"container_id://{ids[0]}" in tags(), 60, "the agent's first tags")
        latencies = []
        for i in range(5):
            t0 = time.monotonic()
            cid = engine.run(f"late{i}")
            poll(lambda: f"container_id://{cid}" in tags(), 30, "tags of a new container")
            latencies.append(time.monotonic() - t0)
        print(f"start-to-tag latency: median {statistics.median(latencies):.2f} s "
              f"(all: {', '.join(f'{x:.2f}' for x in latencies)}; docker run included)")
    finally:
        agent.terminate(); agent.wait(timeout=30)
        subprocess.run(["rm", "-rf", tmp])
finally:
    try:
        engine.remove_test_containers()
    finally:
        engine.stop_engine()
        subprocess.run(["umount", "-R", os.path.join(root_dir, "exec")], capture_output=True)
        subprocess.run(["rm", "-rf", root_dir])
PY
