#!/usr/bin/env bash
# The orchestrator explorer against the stand-in API server
# (test/apiserver_standin.py) serving a mid-sized cluster: 1,000 pods (40
# of them unscheduled), 100 nodes, 150 deployments, 300 replica sets, 150
# services, 30 jobs, 10 cron jobs, 5 daemon sets, 10 stateful sets.
# `agent run` as a cluster-check runner with the check "orchestrator"
# (skip_leader_election) posting to the local test receiver, over a window
# that holds two lapses of the 3-minute resource-version cache, against the
# same agent with the explorer off over the same window:
#   processor time above idle;   goal: <= 1 CPU-second
#   peak RSS of the agent;       goal: <= 120 MB
#
#   bench/orchestrator_cluster.sh [build-dir] [window-seconds]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-build}
source "$(dirname "${BASH_SOURCE[0]}")/build_info.sh"
print_build_info "$build"
[[ "$build" = /* ]] || build="$root/$build"
window=${2:-420}
[[ -x "$build/bin/agent" ]] || { echo "build the agent first" >&2; exit 1; }

exec /usr/bin/python3 - "$root" "$build" "$window" <<'PY'
import json, os, subprocess, sys, tempfile, time
root, build, window = sys.argv[1], sys.argv[2], int(sys.argv[3])
sys.path.insert(0, os.path.join(root, "test"))
sys.path.insert(0, os.path.join(root, "tools"))
from apiserver_standin import ApiserverStandin  # noqa: E402
from receiver_client import Receiver, poll  # noqa: E402
from test_agent import free_port  # noqa: E402

HZ = os.sysconf("SC_CLK_TCK")
TOKEN = "bench-orchestrator-token"


def cpu_of(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / HZ


def peak_rss_mb(pid):
    for line in open(f"/proc/{pid}/status"):
        if line.startswith("VmHWM:"):
            return int(line.split()[1]) / 1024
    return 0.0


def pod_spec():
    return {"containers": [{"name": "app", "image": "registry.example/app:1.2.3",
                            "args": ["--port=8080", "--password", "hunter2"],
                            "env": [{"name": "DB_PASSWORD", "value": "hunter2"}, {"name": "HOME", "value": "/home"}],
                            "resources": {"requests": {"cpu": "250m", "memory": "256Mi"}}}]}


def meta(kind, i, ns="shop"):
    return {"name": f"{kind}-{i}", "namespace": ns, "labels": {"app": f"{kind}-{i}", "team": "payments"},
            "annotations": {"kubectl.kubernetes.io/last-applied-configuration": "x" * 600}}


def workload(kind, i):
    return {"metadata": meta(kind, i), "spec": {
        "replicas": 3, "selector": {"matchLabels": {"app": kind}},
        "strategy": {"type": "RollingUpdate", "rollingUpdate": {"maxUnavailable": "25%", "maxSurge": "25%"}},
        "template": {"metadata": {"labels": {"app": kind}}, "spec": pod_spec()}},
        "status": {"replicas": 3, "readyReplicas": 3}}


def fill(api):
    api.put("namespaces", {"metadata": {"name": "kube-system"}})
    for i in range(100):
        api.put("nodes", {"metadata": {"name": f"node-{i}", "labels": {"node-role.kubernetes.io/worker": ""}},
                          "status": {"capacity": {"cpu": "8", "memory": "32Gi", "pods": "110"},
                                     "allocatable": {"cpu": "7500m", "memory": "30Gi", "pods": "110"},
                                     "conditions": [{"type": "Ready", "status": "True"}],
                                     "nodeInfo": {"kubeletVersion": "v1.28.3"},
                                     "images": [{"names": [f"img-{k}:1"], "sizeBytes": 1 << 27} for k in range(20)]}})
    for i in range(1000):
        p = {"metadata": meta("pod", i), "spec": pod_spec(), "status": {"phase": "Pending"}}
        if i >= 40:
            p["spec"]["nodeName"] = f"node-{i % 100}"
            p["status"]["phase"] = "Running"
        api.put("pods", p)
    for res, kind, n in (("deployments", "deploy", 150), ("replicasets", "rs", 300), ("jobs", "job", 30),
                         ("daemonsets", "ds", 5), ("statefulsets", "sts", 10)):
        for i in range(n):
            api.put(res, workload(kind, i))
    for i in range(10):
        api.put("cronjobs", {"metadata": meta("cron", i), "spec": {
            "schedule": "0 * * * *", "jobTemplate": {"spec": {"template": {"spec": pod_spec()}}}}})
    for i in range(150):
        api.put("services", {"metadata": meta("svc", i), "spec": {
            "type": "ClusterIP", "clusterIP": f"10.96.0.{i}", "ports": [{"port": 80, "targetPort": 8080}]}})


def run_agent(tmp, api, rx, explorer):
    os.makedirs(f"{tmp}/conf", exist_ok=True)
    confd = f"{tmp}/conf.d"
    subprocess.run(["rm", "-rf", confd])
    os.makedirs(f"{confd}/orchestrator.d")
    if explorer:
        with open(f"{confd}/orchestrator.d/conf.yaml", "w") as f:
            f.write("init_config:\ninstances:\n  - skip_leader_election: true\n")
    settings = {"hostname": "bench", "api_key": "0" * 32, "log_file": f"{tmp}/agent.log", "run_path": tmp,
                "expvar_port": str(free_port()), "cmd_port": free_port(), "zepstatsd_port": 0,
                "kel_url": rx.url, "cloud_provider_metadata": [], "confd_path": confd, "log_level": "warn",
                "kubernetes_kubeconfig_path": api.kubeconfig(f"{tmp}/kubeconfig", token=TOKEN),
                "cluster_name": "bench-cluster", "clc_runner_enabled": True,
                "extra_config_providers": ["clusterchecks"],
                "orchestrator_explorer": {"enabled": explorer, "orchestrator_zr_url": rx.url}}
    with open(f"{tmp}/conf/kelvane.yaml", "w") as f:
        f.write("".join(f"{k}: {json.dumps(v)}\n" for k, v in settings.items()))
    env = dict(os.environ, KUBERNETES="yes", ZR_ORCHESTRATOR_CLUSTER_ID="6f1c2b3a-0000-4000-8000-000000000001")
    agent = subprocess.Popen([f"{build}/bin/agent", "-c", f"{tmp}/conf", "run"], stdout=subprocess.DEVNULL,
                             stderr=subprocess.STDOUT, env=env)
    try:
        if explorer:
            poll(lambda: any(r.path == "/api/v1/orchestrator" for r in rx.requests()), 120, "the first post")
        else:
            time.sleep(15)
        c0 = cpu_of(agent.pid)
        time.sleep(window)
        cpu = cpu_of(agent.pid) - c0
        rss = peak_rss_mb(agent.pid)
    finally:
        agent.terminate()
        agent.wait(timeout=60)
    return cpu, rss


tmp = tempfile.mkdtemp(prefix="kbo")
api = ApiserverStandin(f"{tmp}/api", tokens={TOKEN: "system:serviceaccount:kelvane:agent"})
try:
    fill(api)
    with Receiver() as rx:
        idle_cpu, idle_rss = run_agent(f"{tmp}/idle", api, rx, False)
        rx.reset()
        cpu, rss = run_agent(f"{tmp}/explorer", api, rx, True)
        posts = len([r for r in rx.requests() if r.path == "/api/v1/orchestrator"])
    print(f"window {window} s; agent CPU idle {idle_cpu:.2f} s, with the explorer {cpu:.2f} s: "
          f"{cpu - idle_cpu:.2f} CPU-seconds above idle (goal <= 1)")
    print(f"peak RSS idle {idle_rss:.1f} MB, with the explorer {rss:.1f} MB (goal <= 120); {posts} posts")
finally:
    api.close()
PY
