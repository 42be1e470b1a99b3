"""End-to-end tests of the cluster checks "kubernetes_state_core" and
"kubernetes_apiserver": `agent run` with leader election against the
loopback API server stand-in (test/apiserver_standin.py) fed with a small
cluster, kubectl creating objects and events and reading the resume token,
and the local test receiver taking series, service checks and events.

The cases wait on the agents (leases, check runs, flushes), not the CPU:
they run side by side (test/side_by_side.py), each with a cluster of its
own (stand-in and receiver)."""

import datetime
import functools
import json
import os
import socket
import subprocess
import sys
import time
from pathlib import Path

import pytest

SOURCE = Path(os.environ.get("KELVANE_SOURCE", Path(__file__).resolve().parents[1]))
sys.path.insert(0, str(SOURCE / "test"))
sys.path.insert(0, str(SOURCE / "tools"))

from apiserver_standin import ApiserverStandin  # noqa: E402
from receiver_client import Receiver, poll, received_service_checks  # noqa: E402
from side_by_side import SideBySide  # noqa: E402
from test_agent import AGENT, Running, agent, env_for, write_config  # noqa: E402

pytestmark = pytest.mark.skipif(not AGENT.exists(), reason=f"{AGENT} is not built")

TOKEN = "e2e-cluster-token"
CLUSTER = "bar-cluster"


def ts(seconds_ago=0):
    t = datetime.datetime.now(datetime.timezone.utc) - datetime.timedelta(seconds=seconds_ago)
    return t.strftime("%Y-%m-%dT%H:%M:%SZ")


def meta(name, ns=None, uid=None, labels=None, owners=None):
    m = {"name": name, "uid": uid or f"uid-{name}", "labels": labels or {}}
    if ns:
        m["namespace"] = ns
    if owners:
        m["ownerReferences"] = [{"kind": k, "name": n, "controller": True} for k, n in owners]
    return m


def node(name, ready, memory_pressure=False, provider="aws:///eu-west-1a/i-0abc12"):
    return {"metadata": meta(name, labels={"topology.kubernetes.io/zone": "eu-west-1a"}),
            "spec": {"providerID": provider},
            "status": {"conditions": [{"type": "Ready", "status": "True" if ready else "False"},
                                      {"type": "MemoryPressure", "status": "True" if memory_pressure else "False"}],
                       "capacity": {"cpu": "4", "memory": "8Gi", "pods": "110"},
                       "allocatable": {"cpu": "3500m", "memory": "7Gi", "pods": "110"},
                       "nodeInfo": {"kubeletVersion": "v1.28.3", "kernelVersion": "6.1", "osImage": "Debian",
                                    "containerRuntimeVersion": "containerd://1.6"}}}


def pod(name, ns, node_name, phase, statuses, owners=None, labels=None):
    return {"metadata": meta(name, ns, owners=owners, labels=labels),
            "spec": {"nodeName": node_name, "containers": [
                {"name": s["name"], "resources": {"requests": {"cpu": "250m", "memory": "64Mi"}}} for s in statuses]},
            "status": {"phase": phase, "startTime": ts(600), "containerStatuses": statuses,
                       "conditions": [{"type": "Ready", "status": "True" if phase == "Running" else "False"}]}}


def running(name):
    return {"name": name, "ready": True, "restartCount": 0, "state": {"running": {"startedAt": ts(600)}}}


def fixture_cluster(api):
    api.put("nodes", node("worker-1", True))
    api.put("nodes", node("worker-2", False))
    api.put("nodes", node("worker-3", True, memory_pressure=True, provider="gce://p/z/worker-3"))
    for name, phase in (("shop", "Active"), ("kelvane", "Active"), ("old", "Terminating")):
        api.put("namespaces", {"metadata": meta(name), "status": {"phase": phase}})
    api.put("deployments", {"metadata": meta("web", "shop", labels={"app": "web"}),
                            "spec": {"replicas": 3},
                            "status": {"replicas": 3, "availableReplicas": 3, "updatedReplicas": 3}})
    api.put("replicasets", {"metadata": meta("web-5d8f7c9b4", "shop", owners=[("Deployment", "web")]),
                            "spec": {"replicas": 3}, "status": {"replicas": 3, "readyReplicas": 3}})
    api.put("pods", pod("web-5d8f7c9b4-abcde", "shop", "worker-1", "Running", [running("web"), running("proxy")],
                        owners=[("ReplicaSet", "web-5d8f7c9b4")], labels={"app": "web"}))
    api.put("pods", pod("pending-1", "shop", "worker-1", "Pending",
                        [{"name": "main", "ready": False, "restartCount": 0,
                          "state": {"waiting": {"reason": "ContainerCreating"}}}]))
    api.put("pods", pod("crash-1", "shop", "worker-1", "Running",
                        [{"name": "main", "ready": False, "restartCount": 5,
                          "state": {"waiting": {"reason": "CrashLoopBackOff"}}}]))
    api.put("pods", pod("oom-1", "shop", "worker-2", "Failed",
                        [{"name": "main", "ready": False, "restartCount": 1,
                          "state": {"terminated": {"reason": "OOMKilled", "exitCode": 137}}}]))
    api.put("cronjobs", {"metadata": meta("backup", "shop"), "spec": {"schedule": "0 3 * * *"},
                         "status": {"lastScheduleTime": ts(60)}})
    api.put("cronjobs", {"metadata": meta("late", "shop"), "spec": {"schedule": "*/5 * * * *"},
                         "status": {"lastScheduleTime": ts(7200)}})
    api.put("jobs", {"metadata": meta("backup-1700000000", "shop", owners=[("CronJob", "backup")]),
                     "status": {"succeeded": 1, "conditions": [{"type": "Complete", "status": "True"}]}})
    api.put("jobs", {"metadata": meta("migrate", "shop"),
                     "status": {"failed": 3, "conditions": [{"type": "Failed", "status": "True",
                                                             "reason": "BackoffLimitExceeded"}]}})
    # One object of every other kind.
    api.put("services", {"metadata": meta("web", "shop"), "spec": {"type": "ClusterIP", "clusterIP": "10.0.0.1"}})
    api.put("endpoints", {"metadata": meta("web", "shop"), "subsets": [{"addresses": [{"ip": "10.4.0.5"}]}]})
    api.put("configmaps", {"metadata": meta("settings", "shop"), "data": {"a": "b"}})
    api.put("secrets", {"metadata": meta("creds", "shop"), "type": "Opaque"})
    api.put("daemonsets", {"metadata": meta("agent", "shop"), "status": {"desiredNumberScheduled": 3,
                                                                         "numberReady": 2}})
    api.put("horizontalpodautoscalers", {"metadata": meta("web", "shop"), "spec": {"minReplicas": 2, "maxReplicas": 5},
                                         "status": {"currentReplicas": 3, "desiredReplicas": 3}})
    api.put("ingresses", {"metadata": meta("web", "shop"), "spec": {}})
    api.put("leases", {"metadata": meta("lock", "shop"), "spec": {"holderIdentity": "x"}})
    api.put("limitranges", {"metadata": meta("limits", "shop"),
                            "spec": {"limits": [{"type": "Container", "defaultRequest": {"memory": "128Mi"}}]}})
    api.put("resourcequotas", {"metadata": meta("quota", "shop"), "status": {"hard": {"pods": "10"},
                                                                             "used": {"pods": "4"}}})
    api.put("networkpolicies", {"metadata": meta("deny", "shop"), "spec": {"ingress": [{}]}})
    api.put("persistentvolumes", {"metadata": meta("pv-1"), "spec": {"storageClassName": "fast",
                                                                     "capacity": {"storage": "10Gi"}},
                                  "status": {"phase": "Bound"}})
    api.put("persistentvolumeclaims", {"metadata": meta("data", "shop"), "spec": {"storageClassName": "fast"},
                                       "status": {"phase": "Bound"}})
    api.put("poddisruptionbudgets", {"metadata": meta("web", "shop"), "status": {"currentHealthy": 3}})
    api.put("replicationcontrollers", {"metadata": meta("legacy", "shop"), "spec": {"replicas": 1}})
    api.put("storageclasses", {"metadata": meta("fast"), "provisioner": "local"})
    api.put("volumeattachments", {"metadata": meta("va-1"), "spec": {"attacher": "csi", "nodeName": "worker-1"}})
    api.put("certificatesigningrequests", {"metadata": meta("csr-1"), "spec": {"signerName": "x"}})
    api.put("mutatingwebhookconfigurations", {"metadata": meta("mw")})
    api.put("validatingwebhookconfigurations", {"metadata": meta("vw")})
    # The control plane and the OpenShift quotas.
    api.put("componentstatuses", {"metadata": {"name": "scheduler"}, "conditions": [
        {"type": "Healthy", "status": "False", "message": "", "error": "connection refused"}]})
    api.put("componentstatuses", {"metadata": {"name": "etcd-0"}, "conditions": [
        {"type": "Healthy", "status": "True", "message": "{\"health\":\"true\"}"}]})
    api.openshift = True
    api.put("clusterresourcequotas", {"metadata": meta("team-quota"), "status": {
        "total": {"hard": {"cpu": "10", "pods": "20"}, "used": {"cpu": "1500m", "pods": "4"}},
        "namespaces": [{"namespace": "shop", "status": {"hard": {"cpu": "10"}, "used": {"cpu": "1500m"}}}]}})


def event(name, reason, message, count, kind="Pod", obj="crash-1", uid="uid-crash-1", typ="Warning",
          component="kubelet", host="worker-1"):
    return {"metadata": {"name": name, "namespace": "shop"},
            "involvedObject": {"kind": kind, "namespace": "shop", "name": obj, "uid": uid},
            "reason": reason, "message": message, "type": typ, "count": count,
            "source": {"component": component, "host": host},
            "firstTimestamp": ts(300), "lastTimestamp": ts(10)}


def kubectl(kc, *args, stdin=None):
    return subprocess.run(["kubectl", "--kubeconfig", str(kc), *args], capture_output=True, text=True, timeout=30,
                          input=stdin)


def series(rx):
    out = []
    for req in rx.requests(path="/api/v1/series"):
        for s in req.json()["series"]:
            for _, v in s["points"]:
                out.append((s["metric"], v, s.get("tags") or [], s.get("host", "")))
    return out


def find(points, metric, *tags):
    return [p for p in points if p[0] == metric and all(t in p[2] for t in tags)]


def events(rx):
    out = []
    for req in rx.requests(path="/intake/"):
        try:
            doc = req.json()
        except ValueError:
            continue
        if isinstance(doc, dict):
            out.extend((doc.get("events") or {}).get("kubernetes") or [])
    return out


def write_confd(confd):
    for name, inst in {"kubernetes_state_core": {"min_collection_interval": 5},
                       "kubernetes_apiserver": {"min_collection_interval": 5, "collect_events": True,
                                                "kubernetes_event_read_timeout_ms": 1000}}.items():
        d = confd / f"{name}.d"
        d.mkdir(parents=True, exist_ok=True)
        (d / "conf.yaml").write_text("init_config:\n\ninstances:\n  - " + json.dumps(inst) + "\n")


def settings(root, api, rx):
    confd = root / "conf.d"
    write_confd(confd)
    return dict(kubernetes_kubeconfig_path=api.kubeconfig(root / "kubeconfig", token=TOKEN),
                kube_resources_namespace="kelvane", leader_election=True, leader_lease_duration=8,
                cluster_name=CLUSTER, kel_url=rx.url, confd_path=str(confd), cloud_provider_metadata=[],
                **{"enable_payloads.service_checks": True})


side = SideBySide(workers=3)


def with_cluster(case):
    """The case with a cluster of its own: the stand-in fed with the small
    cluster, and a receiver."""
    @functools.wraps(case)
    def run(tmp_path):
        api = ApiserverStandin(tmp_path / "api", tokens={TOKEN: "system:serviceaccount:kelvane:agent"})
        try:
            fixture_cluster(api)
            rx = Receiver(state_dir=tmp_path / "rx")
            rx.start()
            try:
                return case(tmp_path, (api, rx))
            finally:
                rx.stop()
        finally:
            api.close()
    del run.__wrapped__
    return run


@side.case
@with_cluster
def test_leader_reports_the_cluster_and_resumes_events_after_a_restart(tmp_path, cluster):
    api, rx = cluster
    kc = api.kubeconfig(tmp_path / "kc", token=TOKEN)
    # Events through kubectl: BackOff twice, Failed, a Normal one, a Deployment's.
    manifests = [event("crash-1.a", "BackOff", "Back-off restarting failed container", 3),
                 event("crash-1.b", "BackOff", "Back-off restarting failed container", 2),
                 event("crash-1.c", "Failed", "Error: ImagePullBackOff", 1),
                 event("crash-1.d", "Scheduled", "Successfully assigned", 1, typ="Normal", component="scheduler"),
                 event("web.a", "ScalingReplicaSet", "Scaled up to 3", 1, kind="Deployment", obj="web",
                       uid="uid-web", typ="Normal", component="deployment-controller", host="")]
    for m in manifests:
        m.update({"apiVersion": "v1", "kind": "Event"})
        r = kubectl(kc, "create", "--validate=false", "-f", "-", stdin=json.dumps(m))
        assert r.returncode == 0, r.stderr
    # An object of a group API too.
    sts = {"apiVersion": "apps/v1", "kind": "StatefulSet", "metadata": {"name": "db", "namespace": "shop"},
           "spec": {"replicas": 2, "serviceName": "db", "selector": {"matchLabels": {"app": "db"}},
                    "template": {"metadata": {"labels": {"app": "db"}},
                                 "spec": {"containers": [{"name": "db", "image": "db:1"}]}}}}
    r = kubectl(kc, "create", "--validate=false", "-f", "-", stdin=json.dumps(sts))
    assert r.returncode == 0, r.stderr

    root = tmp_path / "a"
    root.mkdir()
    conf, _ = write_config(root, hostname="agent-a", **settings(root, api, rx))
    env = env_for(root, KUBERNETES="yes", TZ="UTC")
    run = Running(root, conf, env=env)
    try:
        def have(metric, *tags, value=None, host=None):
            pts = find(series(rx), metric, *tags)
            return [p for p in pts if (value is None or p[1] == value) and (host is None or p[3] == host)]

        poll(lambda: have("kubernetes_state.deployment.replicas_available", "kube_deployment:web",
                          "kube_namespace:shop", "kube_cluster_name:" + CLUSTER, value=3), 90, "deployment replicas")
        assert have("kubernetes_state.pod.status_phase", "pod_phase:Running", "kube_deployment:web",
                    "pod_name:web-5d8f7c9b4-abcde", host="worker-1-" + CLUSTER)
        poll(lambda: have("kubernetes_state.namespace.count", "phase:Active", value=2) and
             have("kubernetes_state.namespace.count", "phase:Terminating", value=1), 30, "namespace counts")
        assert have("kubernetes_state.container.status_report.count.waiting", "reason:CrashLoopBackOff")
        assert have("kubernetes_state.container.status_report.count.terminated", "reason:OOMKilled")
        assert have("kubernetes_state.job.failed", "kube_job:migrate", value=3)
        assert have("kubernetes_state.job.completion.succeeded", "kube_cronjob:backup")
        assert have("kubernetes_state.node.cpu_allocatable", "node:worker-1", value=3.5)
        assert have("kubernetes_state.statefulset.replicas_desired", "kube_stateful_set:db", value=2)

        def checks(name):
            return [c for c in received_service_checks(rx) if c["check"] == name]

        poll(lambda: [c for c in checks("kubernetes_state.node.ready")
                      if c["status"] == 2 and c["message"] == "worker-2 is currently reporting Ready = false"],
             30, "node.ready CRITICAL for worker-2")
        assert [c for c in checks("kubernetes_state.node.memory_pressure") if c["status"] == 2]
        assert [c for c in checks("kubernetes_state.cronjob.on_schedule_check") if c["status"] == 2
                and "kube_cronjob:late" in c["tags"] and c["message"].endswith("seconds late")]
        assert [c for c in checks("kubernetes_state.job.complete") if c["status"] == 0]
        poll(lambda: [c for c in checks("kube_apiserver_controlplane.up")
                      if c["status"] == 2 and c["message"] == "connection refused"
                      and "component:scheduler" in c["tags"]], 30, "the scheduler CRITICAL")
        poll(lambda: have("openshift.clusterquota.cpu.remaining", "clusterquota:team-quota", value=8.5), 30,
             "the cluster quota")
        assert have("openshift.appliedclusterquota.cpu.remaining", "kube_namespace:shop", value=8.5)

        warning = poll(lambda: [e for e in events(rx) if e.get("msg_title") == "Events from the Pod shop/crash-1"
                                and e.get("alert_type") == "warning"], 60, "the pod's bundled warning event")[0]
        assert "5 **BackOff**: Back-off restarting failed container\n" in warning["msg_text"], warning
        assert "host_provider_id:i-0abc12" in warning["tags"], warning
        assert warning.get("host") == "worker-1-" + CLUSTER
        assert [e for e in events(rx) if e.get("msg_title") == "Events from the Deployment shop/web"]

        # The resume token, read back with kubectl.
        def token():
            r = kubectl(kc, "get", "configmap", "zephreltoken", "-n", "kelvane", "-o",
                        "jsonpath={.data.event\\.tokenKey}")
            return r.stdout if r.returncode == 0 and r.stdout else None
        tok = poll(token, 30, "event.tokenKey")
        cm = api.get("configmaps", "kelvane", "zephreltoken")
        datetime.datetime.fromisoformat(cm["data"]["event.tokenTimestamp"].replace("Z", "+00:00"))
        lock = api.get("configmaps", "kelvane", "zephrel-leader-election")
        assert json.loads(lock["metadata"]["annotations"]["control-plane.alpha.kubernetes.io/leader"])[
            "holderIdentity"] == socket.gethostname()

        # At once: a pod turning Running through the watch, the server
        # forgetting old versions (watches get 410 "Expired" and list again)
        # with a pod made after that, and a new event.
        p = api.get("pods", "shop", "pending-1")
        p["status"]["phase"] = "Running"
        api.put("pods", p)
        api.expire()
        api.put("pods", pod("late-1", "shop", "worker-1", "Running", [running("main")]))
        r = kubectl(kc, "create", "--validate=false", "-f", "-",
                    stdin=json.dumps({**event("crash-1.e", "Killing", "Stopping container", 1), "apiVersion": "v1",
                                      "kind": "Event"}))
        assert r.returncode == 0, r.stderr
        poll(lambda: have("kubernetes_state.pod.status_phase", "pod_name:pending-1", "pod_phase:Running"), 40,
             "pending-1 Running")
        poll(lambda: have("kubernetes_state.pod.status_phase", "pod_name:late-1"), 40, "a pod after the 410")
        poll(lambda: [e for e in events(rx) if "**Killing**" in e.get("msg_text", "")], 40, "the new event")
        poll(lambda: token() and token() != tok, 30, "the token moving on")
    finally:
        run.proc.terminate()
        run.proc.wait(timeout=30)
    before = len([e for e in events(rx) if "**BackOff**" in e.get("msg_text", "")])
    seen = len(api.requests())
    run2 = Running(root, conf, env=env, name="run2")
    try:
        # The restarted leader collects from its token and writes it back...
        poll(lambda: [q for q in api.requests()[seen:] if q[0] == "PUT" and "zephreltoken" in q[1]], 60,
             "the restarted agent storing its token")
        # ...and what that run sent has gone out with the next flush.
        mark = rx.mark()
        rx.wait_for_request(timeout=30, since=mark, path="/intake/")
    finally:
        run2.proc.terminate()
        run2.proc.wait(timeout=30)
    assert len([e for e in events(rx) if "**BackOff**" in e.get("msg_text", "")]) == before


@side.case
@with_cluster
def test_check_command_prints_the_state_metrics(tmp_path, cluster):
    api, rx = cluster
    conf, _ = write_config(tmp_path, **settings(tmp_path, api, rx))
    # Two runs a second apart: the first may come before the stores' first list.
    r = agent(tmp_path, "-c", str(conf), "check", "kubernetes_state_core", "-t", "2", "--pause", "1000",
              env=env_for(tmp_path, KUBERNETES="yes"), timeout=120)
    out = r.stdout + r.stderr
    assert r.returncode == 0, out[-3000:]
    assert "kubernetes_state.deployment.replicas_available" in out, out[-3000:]
    assert "kubernetes_state.node.ready" in out, out[-3000:]


@side.case
@with_cluster
def test_only_the_lock_holder_reports(tmp_path, cluster):
    if subprocess.run(["unshare", "--uts", "true"]).returncode != 0:
        pytest.skip("no UTS namespaces here")
    api, rx = cluster
    rx_b = Receiver(state_dir=tmp_path / "rx-b")
    rx_b.start()
    procs = []
    try:
        root_a, root_b = tmp_path / "a", tmp_path / "b"
        root_a.mkdir()
        root_b.mkdir()
        conf_a, _ = write_config(root_a, hostname="agent-a", **settings(root_a, api, rx))
        conf_b, _ = write_config(root_b, hostname="agent-b", **settings(root_b, api, rx_b))
        a = Running(root_a, conf_a, env=env_for(root_a, KUBERNETES="yes"))
        procs.append(a.proc)
        b_out = open(root_b / "run.out", "w")
        b = subprocess.Popen(["unshare", "--uts", "sh", "-c", f"hostname node-b && exec {AGENT} -c {conf_b} run"],
                             stdout=b_out, stderr=subprocess.STDOUT, env=env_for(root_b, KUBERNETES="yes"))
        procs.append(b)

        def reported(r):
            return any(s["metric"].startswith("kubernetes_state.") for req in r.requests(path="/api/v1/series")
                       for s in req.json()["series"])

        leader_rx = poll(lambda: rx if reported(rx) else (rx_b if reported(rx_b) else None), 90, "a leader reporting")
        follower_rx = rx_b if leader_rx is rx else rx
        holder = json.loads(api.get("configmaps", "kelvane", "zephrel-leader-election")["metadata"]["annotations"][
            "control-plane.alpha.kubernetes.io/leader"])["holderIdentity"]
        assert holder == (socket.gethostname() if leader_rx is rx else "node-b")
        # The follower flushes its own series, never the cluster's.
        mark = follower_rx.mark()
        follower_rx.wait_for_requests(count=2, timeout=40, since=mark, path="/api/v1/series")
        assert not reported(follower_rx)
    finally:
        for p in procs:
            p.terminate()
            p.wait(timeout=30)
        rx_b.stop()
