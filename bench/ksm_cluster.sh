#!/usr/bin/env bash
# The cluster checks against the API server stand-in holding a cluster of
# 1,000 pods (2 containers each), 100 nodes, 150 deployments and 300
# replica sets, with events: `agent run` with leader election and both
# "kubernetes_state_core" and "kubernetes_apiserver" every 15 s over the
# window, against the same agent without them (idle, leader election on):
#   processor time per run above idle;  goal: <= 300 ms
#   the agent's peak resident memory;   goal: <= 200 MB
#
#   bench/ksm_cluster.sh [build-dir] [window-seconds]   (default 300)
#
# Per run above idle: (user+sys of the agent with the checks over the
# window - the same of the idle agent over its window) / (window / 15 s).
# The window is also read in 15 s slices (one run of each check each):
# their median above the idle agent's median, and their spread, tell a
# steady cost from one slice that something else on the machine (or a
# relist of a store) made dear. The threads' shares show where the time
# goes; what exited threads used (the serializer's tasks) is the rest.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-build}
source "$(dirname "${BASH_SOURCE[0]}")/build_info.sh"
print_build_info "$build"
[[ "$build" = /* ]] || build="$root/$build"
window=${2:-300}
[[ -x "$build/bin/agent" ]] || { echo "build the agent first" >&2; exit 1; }

exec /usr/bin/python3 - "$root" "$build" "$window" <<'PY'
import json, os, subprocess, sys, tempfile, time
root, build, window = sys.argv[1], sys.argv[2], int(sys.argv[3])
sys.path.insert(0, os.path.join(root, "test"))
from apiserver_standin import ApiserverStandin  # noqa: E402
from test_agent import free_port  # noqa: E402

HZ = os.sysconf("SC_CLK_TCK")
TOKEN = "bench-token"


def cpu_of(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / HZ


def threads_cpu(pid):
    out = {}
    for t in os.listdir(f"/proc/{pid}/task"):
        try:
            with open(f"/proc/{pid}/task/{t}/stat") as f:
                st = f.read()
        except OSError:
            continue
        name = st[st.index("(") + 1:st.rindex(")")]
        fields = st.rsplit(")", 1)[1].split()
        out[name] = out.get(name, 0) + (int(fields[11]) + int(fields[12])) / HZ
    return out


def peak_rss_mb(pid):
    for line in open(f"/proc/{pid}/status"):
        if line.startswith("VmHWM:"):
            return int(line.split()[1]) / 1024
    return 0


def fill(api):
    for i in range(100):
        api.put("nodes", {"metadata": {"name": f"node-{i}", "uid": f"n{i}", "labels": {"topology.kubernetes.io/zone": "a"}},
                          "spec": {"providerID": f"aws:///eu-west-1a/i-{i:06x}"},
                          "status": {"conditions": [{"type": "Ready", "status": "True"}],
                                     "capacity": {"cpu": "4", "memory": "16Gi", "pods": "110"},
                                     "allocatable": {"cpu": "3800m", "memory": "15Gi", "pods": "110"},
                                     "nodeInfo": {"kubeletVersion": "v1.28.3"}}})
    for i in range(20):
        api.put("namespaces", {"metadata": {"name": f"ns-{i}"}, "status": {"phase": "Active"}})
    for i in range(150):
        api.put("deployments", {"metadata": {"name": f"web{i}", "namespace": f"ns-{i % 20}", "uid": f"d{i}"},
                                "spec": {"replicas": 3}, "status": {"replicas": 3, "availableReplicas": 3}})
    for i in range(300):
        api.put("replicasets", {"metadata": {"name": f"web{i}-5d8f7c9b4", "namespace": f"ns-{i % 20}", "uid": f"r{i}",
                                             "ownerReferences": [{"kind": "Deployment", "name": f"web{i % 150}",
                                                                  "controller": True}]},
                                "spec": {"replicas": 3}, "status": {"replicas": 3, "readyReplicas": 3}})
    for i in range(1000):
        rs = f"web{i % 300}-5d8f7c9b4"
        cs = [{"name": n, "ready": True, "restartCount": 0, "state": {"running": {}}} for n in ("web", "proxy")]
        api.put("pods", {"metadata": {"name": f"{rs}-x{i:04d}", "namespace": f"ns-{i % 20}", "uid": f"p{i}",
                                      "labels": {"app": "web"},
                                      "ownerReferences": [{"kind": "ReplicaSet", "name": rs, "controller": True}]},
                         "spec": {"nodeName": f"node-{i % 100}", "containers": [
                             {"name": n, "resources": {"requests": {"cpu": "250m", "memory": "64Mi"}}}
                             for n in ("web", "proxy")]},
                         "status": {"phase": "Running", "containerStatuses": cs,
                                    "conditions": [{"type": "Ready", "status": "True"}]}})
    for i in range(300):
        api.put("events", {"metadata": {"name": f"e{i}", "namespace": "ns-0"},
                           "involvedObject": {"kind": "Pod", "namespace": "ns-0", "name": f"p{i % 50}",
                                              "uid": f"p{i % 50}"},
                           "reason": "BackOff", "message": "Back-off restarting failed container", "type": "Warning",
                           "count": 1, "source": {"component": "kubelet", "host": f"node-{i % 100}"},
                           "firstTimestamp": "2024-01-01T00:00:00Z", "lastTimestamp": "2024-01-01T00:05:00Z"})
    api.put("componentstatuses", {"metadata": {"name": "scheduler"},
                                  "conditions": [{"type": "Healthy", "status": "True", "message": "ok"}]})


def run(tmp, api, checks):
    conf = os.path.join(tmp, "conf")
    confd = os.path.join(tmp, "conf.d")
    subprocess.run(["rm", "-rf", conf, confd])
    os.makedirs(conf)
    for name in checks:
        os.makedirs(os.path.join(confd, f"{name}.d"))
        inst = {"min_collection_interval": 15}
        if name == "kubernetes_apiserver":
            inst["collect_events"] = True
        with open(os.path.join(confd, f"{name}.d", "conf.yaml"), "w") as f:
            f.write("init_config:\ninstances:\n  - " + json.dumps(inst) + "\n")
    os.makedirs(confd, exist_ok=True)
    settings = {"hostname": "bench", "api_key": "0" * 32, "log_file": f"{tmp}/agent.log", "run_path": tmp,
                "expvar_port": str(free_port()), "cmd_port": free_port(), "zepstatsd_port": 0,
                "kel_url": "http://127.0.0.1:9", "cloud_provider_metadata": [], "confd_path": confd,
                "kubernetes_kubeconfig_path": api.kubeconfig(os.path.join(tmp, "kubeconfig"), token=TOKEN),
                "kube_resources_namespace": "kelvane", "leader_election": True, "log_level": "warn"}
    with open(os.path.join(conf, "kelvane.yaml"), "w") as f:
        f.write("".join(f"{k}: {json.dumps(v)}\n" for k, v in settings.items()))
    env = {k: v for k, v in os.environ.items() if not k.startswith("KEL_")}
    env.update(KUBERNETES="yes", KELVANE_SERVICE_ROOT=os.path.join(tmp, "services"))
    agent = subprocess.Popen([f"{build}/bin/agent", "-c", conf, "run"], stdout=subprocess.DEVNULL,
                             stderr=subprocess.STDOUT, env=env)
    try:
        time.sleep(20)  # start-up, the election and the stores' first lists stay out of the window
        c0 = cpu_of(agent.pid)
        t0 = threads_cpu(agent.pid)
        slices, last = [], c0
        start = time.monotonic()
        for i in range(1, max(1, window // 15) + 1):
            time.sleep(max(0, start + 15 * i - time.monotonic()))
            now = cpu_of(agent.pid)
            slices.append(now - last)
            last = now
        time.sleep(max(0, start + window - time.monotonic()))
        c1 = cpu_of(agent.pid)
        t1 = threads_cpu(agent.pid)
        threads = {k: t1[k] - t0.get(k, 0) for k in t1}
        return c1 - c0, peak_rss_mb(agent.pid), sorted(slices), threads
    finally:
        agent.terminate()
        agent.wait(timeout=30)


with tempfile.TemporaryDirectory() as tmp:
    api = ApiserverStandin(os.path.join(tmp, "api"), tokens={TOKEN: "system:serviceaccount:kelvane:agent"})
    try:
        fill(api)
        idle_cpu, idle_rss, idle_slices, _ = run(os.path.join(tmp, "idle"), api, [])
        busy_cpu, busy_rss, busy_slices, threads = run(os.path.join(tmp, "busy"), api,
                                                       ["kubernetes_state_core", "kubernetes_apiserver"])
    finally:
        api.close()
runs = window / 15


def median(v):
    return (v[(len(v) - 1) // 2] + v[len(v) // 2]) / 2


def ms(v):
    return f"{v * 1000:.0f}"


print(f"window {window} s, {runs:.0f} runs of each check")
print(f"idle agent: {idle_cpu:.2f} s CPU, peak RSS {idle_rss:.0f} MB")
print(f"with the cluster checks: {busy_cpu:.2f} s CPU, peak RSS {busy_rss:.0f} MB")
print(f"15 s slices with the checks, ms: min {ms(busy_slices[0])} median {ms(median(busy_slices))} "
      f"max {ms(busy_slices[-1])}; idle median {ms(median(idle_slices))}")
busy_threads = sum(threads.values())
parts = sorted(threads.items(), key=lambda kv: -kv[1])
print("per run by thread, ms: " + " ".join(f"{k}={ms(v / runs)}" for k, v in parts if v / runs >= 0.001) +
      f" exited-threads={ms(max(0, busy_cpu - busy_threads) / runs)}")
print(f"CPU per run (both checks) above idle: {(busy_cpu - idle_cpu) / runs * 1000:.0f} ms "
      f"(slices' median above idle: {ms(median(busy_slices) - median(idle_slices))} ms)   goal <= 300 ms")
print(f"peak RSS: {busy_rss:.0f} MB   goal <= 200 MB")
PY
