#!/usr/bin/env bash
# The container checks against a private Docker engine with 50 running
# busybox containers and 50 ctr tasks in a namespace of its containerd
# (needs root, dockerd, docker, ctr and busybox-static):
#  1. `agent run` with the docker and container checks at
#     min_collection_interval 5 for 60 s: processor time per run of the
#     agent, dockerd, containerd and the shims, above their idle (the engine
#     alone, and the agent without container checks, over the same window),
#     against one `docker stats --no-stream` of the same 50 counted the same
#     way (the CLI, dockerd, containerd and the shims, above idle);
#                                          goal: a run < one `docker stats`
#     and the checks' average run time;    goal: <= 1 s
#  2. then 50 ctr tasks: the containerd check alone over them, per run
#     (above the engine's idle with the tasks), against 50
#     `ctr tasks metrics` counted the same way;  goal: a run <= the 50
#
#   bench/container_checks.sh [build-dir] [containers] [window-seconds]
#
# With --fixtures (no engine, no root): the cgroup readers alone, the time
# per container of the docker metrics collector over 20 containers laid
# out as on a v1 host and as on a v2-only host, for each of the Docker and
# containerd layouts under the systemd and cgroupfs drivers, each container
# with an exec'd process beside its main one among 200 other host
# processes (the Foreign ones read from another PID namespace than the
# proc root's: one pass over the host's processes a round);
#                                          goal: v2 <= v1 per container
# and 30 containers naming one cgroup of 65,536 processes (SharedCgroup:
# the time of a round, and the descriptor folders it opened, one for each
# process). The fixtures are made under TMPDIR (default /dev/shm where it
# exists: 65,536 process folders on a disk take minutes to make).
#
#   bench/container_checks.sh --fixtures [build-dir]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
if [[ "${1:-}" == "--fixtures" ]]; then
  build=${2:-build}
  [[ "$build" = /* ]] || build="$root/$build"
  [[ -x "$build/bin/cgroup-readers-bench" ]] || { echo "build cgroup-readers-bench first" >&2; exit 1; }
  [[ -z ${TMPDIR:-} && -d /dev/shm && -w /dev/shm ]] && export TMPDIR=/dev/shm
  exec "$build/bin/cgroup-readers-bench" --benchmark_min_time=0.5
fi
build=${1:-build}
source "$(dirname "${BASH_SOURCE[0]}")/build_info.sh"
print_build_info "$build"
[[ "$build" = /* ]] || build="$root/$build"
count=${2:-50}
window=${3:-60}
[[ -x "$build/bin/agent" ]] || { echo "build the agent first" >&2; exit 1; }

exec /usr/bin/python3 - "$root" "$build" "$count" "$window" <<'PY'
import json, os, resource, subprocess, sys, tempfile, time
root, build, count, window = sys.argv[1], sys.argv[2], int(sys.argv[3]), int(sys.argv[4])
sys.path.insert(0, os.path.join(root, "test"))
from docker_engine import DockerEngine, poll  # noqa: E402
from test_agent import free_port  # noqa: E402

HZ = os.sysconf("SC_CLK_TCK")
NS = f"kelbench-{os.getpid()}"


def cpu_of(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / HZ  # utime + stime


def engine_pids(engine):
    out = []
    for p in os.listdir("/proc"):
        if not p.isdigit():
            continue
        try:
            comm = open(f"/proc/{p}/comm").read().strip()
            cmdline = open(f"/proc/{p}/cmdline").read()
        except OSError:
            continue
        if comm in ("dockerd", "containerd") and str(engine.root) in cmdline:
            out.append(int(p))
        elif comm.startswith("containerd-shim") and str(engine.containerd_socket) in cmdline:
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


def children_cpu():
    r = resource.getrusage(resource.RUSAGE_CHILDREN)
    return r.ru_utime + r.ru_stime


def agent_conf(tmp, engine, checks):
    conf = os.path.join(tmp, "conf")
    confd = os.path.join(tmp, "conf.d")
    os.makedirs(conf, exist_ok=True)
    subprocess.run(["rm", "-rf", confd])
    for name, inst in checks.items():
        os.makedirs(os.path.join(confd, f"{name}.d"))
        with open(os.path.join(confd, f"{name}.d", "conf.yaml"), "w") as f:
            f.write("init_config:\ninstances:\n  - " + json.dumps(inst) + "\n")
    settings = {"hostname": "bench", "api_key": "0" * 32, "log_file": f"{tmp}/agent.log", "run_path": tmp,
                "expvar_port": str(free_port()), "cmd_port": free_port(), "zepstatsd_port": 0,
                "kel_url": "http://127.0.0.1:9", "cloud_provider_metadata": [], "confd_path": confd,
                "cri_socket_path": str(engine.containerd_socket), "containerd_namespace": NS,
                "log_level": "warn"}
    with open(os.path.join(conf, "kelvane.yaml"), "w") as f:
        f.write("".join(f"{k}: {json.dumps(v)}\n" for k, v in settings.items()))
    return conf


def run_stats(conf, env):
    out = subprocess.run([f"{build}/bin/agent", "-n", "-c", conf, "status", "--json"], capture_output=True, text=True,
                         env=env).stdout
    try:
        doc = json.loads(out[out.index("{"):])
    except ValueError:
        return {}
    res = {}
    for name, insts in ((doc.get("runnerStats") or {}).get("Checks") or {}).items():
        for st in insts.values():
            res[name] = (st.get("TotalRuns", 0), st.get("AverageExecutionTime", 0))
    return res


def measure_agent(engine, pids, checks, tmp):
    """CPU of the agent and the engine over the window, and the checks' runs."""
    conf = agent_conf(tmp, engine, checks)
    env = engine.env()
    agent = subprocess.Popen([f"{build}/bin/agent", "-c", conf, "run"], stdout=subprocess.DEVNULL,
                             stderr=subprocess.STDOUT, env=env)
    try:
        names = list(checks)
        if names:
            poll(lambda: all(run_stats(conf, env).get(n, (0, 0))[0] >= 1 for n in names), 60, "the first runs")
        else:
            time.sleep(5)
        before_runs = run_stats(conf, env)
        a0, e0 = cpu_of(agent.pid), total(pids)
        time.sleep(window)
        a1, e1 = cpu_of(agent.pid), total(pids)
        after = run_stats(conf, env)
    finally:
        agent.terminate()
        agent.wait(timeout=30)
    runs = {n: after.get(n, (0, 0))[0] - before_runs.get(n, (0, 0))[0] for n in checks}
    avg = {n: after.get(n, (0, 0))[1] for n in checks}
    return a1 - a0, e1 - e0, runs, avg


root_dir = tempfile.mkdtemp(prefix="kb", dir="/tmp")
engine = DockerEngine(root_dir)
engine.start()
tmp = tempfile.mkdtemp(prefix="kbc")
try:
    engine.import_image()
    ids = [engine.run(f"bench{i}") for i in range(count)]
    pids = engine_pids(engine)

    # The engine alone over the window.
    e0 = total(pids)
    time.sleep(window)
    engine_idle = total(pids) - e0

    # The agent without container checks, then with the docker and container checks.
    base_agent, base_engine, _, _ = measure_agent(engine, pids, {}, tmp)
    inst = {"min_collection_interval": 5}
    agent_cpu, engine_cpu, runs, avg = measure_agent(engine, pids, {"docker": inst, "container": inst}, tmp)
    n = max(runs.get("docker", 0), 1)
    per_run = ((agent_cpu - base_agent) + (engine_cpu - engine_idle)) / n

    # One `docker stats --no-stream` of the same containers, counted the same way.
    rounds = 3
    c0, e0, t0 = children_cpu(), total(pids), time.monotonic()
    for _ in range(rounds):
        engine.cli("stats", "--no-stream", *ids, timeout=300)
    elapsed = time.monotonic() - t0
    stats_cpu = (children_cpu() - c0 + total(pids) - e0 - engine_idle * elapsed / window) / rounds
    print(f"docker + container checks, {count} containers, {window} s at 5 s: {runs.get('docker', 0)} docker runs, "
          f"{runs.get('container', 0)} container runs; CPU per run above idle {per_run * 1000:.0f} ms "
          f"(agent {(agent_cpu - base_agent) * 1000:.0f} ms, engine {(engine_cpu - engine_idle) * 1000:.0f} ms "
          f"over the window); average run {avg.get('docker', 0)} ms docker, {avg.get('container', 0)} ms container")
    print(f"docker stats --no-stream of {count}: {stats_cpu * 1000:.0f} ms CPU above idle, "
          f"{elapsed / rounds:.1f} s wall (ratio run/stats {per_run / stats_cpu if stats_cpu else float('nan'):.2f})")

    # The containerd check alone over 50 ctr tasks, against 50 `ctr tasks metrics`.
    image = engine.cli("save", "kelbusy:1").stdout
    engine.ctr("images", "import", "-", namespace=NS, input=image)
    tasks = [f"task{i}" for i in range(count)]
    for t in tasks:
        engine.ctr("run", "-d", "docker.io/library/kelbusy:1", t, "sleep", "100000", namespace=NS)
    pids = engine_pids(engine)
    e0 = total(pids)
    time.sleep(window)
    engine_idle = total(pids) - e0
    agent_cpu, engine_cpu, runs, avg = measure_agent(engine, pids, {"containerd": inst}, tmp)
    n = max(runs.get("containerd", 0), 1)
    per_run = ((agent_cpu - base_agent) + (engine_cpu - engine_idle)) / n
    c0, e0, t0 = children_cpu(), total(pids), time.monotonic()
    for t in tasks:
        engine.ctr("tasks", "metrics", t, namespace=NS)
    elapsed = time.monotonic() - t0
    ctr_cpu = children_cpu() - c0 + total(pids) - e0 - engine_idle * elapsed / window
    print(f"containerd check, {count} tasks: {runs.get('containerd', 0)} runs; CPU per run above idle "
          f"{per_run * 1000:.0f} ms; average run {avg.get('containerd', 0)} ms")
    print(f"{count} x ctr tasks metrics: {ctr_cpu * 1000:.0f} ms CPU above idle "
          f"(ratio run/ctr {per_run / ctr_cpu if ctr_cpu else float('nan'):.2f})")
finally:
    try:
        for t in engine.ctr("containers", "ls", "-q", namespace=NS, check=False).stdout.decode().split():
            engine.ctr("tasks", "kill", "-s", "KILL", t, namespace=NS, check=False)
            engine.ctr("tasks", "delete", "-f", t, namespace=NS, check=False)
            engine.ctr("containers", "delete", t, namespace=NS, check=False)
        engine.remove_test_containers()
    finally:
        engine.stop_engine()
        engine.reap_shims()
        subprocess.run(["umount", "-R", os.path.join(root_dir, "exec")], capture_output=True)
        for mount in sorted((line.split()[1] for line in open("/proc/mounts") if root_dir in line), reverse=True):
            subprocess.run(["umount", mount], capture_output=True)
        subprocess.run(["rm", "-rf", root_dir, tmp])
PY
