"""End-to-end tests of the orchestrator explorer: `agent run` as a
cluster-check runner with the check "orchestrator" in conf.d, against the
stand-in API server (test/apiserver_standin.py) fed with kubectl apply of
test/testdata/orchestrator/cluster.yaml, posting to the local test
receiver. Bodies are read as the intake would: the 16 header bytes, then
`zstd -d` of the 0.5 frame, then the protobuf (python3-protobuf classes
made by protoc from proto/process/agent.proto, and `protoc --decode`)."""

import json
import os
import signal
import subprocess
import sys
import urllib.request
from pathlib import Path

import pytest

SOURCE = Path(os.environ.get("KELVANE_SOURCE", Path(__file__).resolve().parents[1]))
sys.path.insert(0, str(SOURCE / "test"))
sys.path.insert(0, str(SOURCE / "tools"))

from apiserver_standin import ApiserverStandin  # noqa: E402
from receiver_client import Receiver, poll  # noqa: E402
from test_agent import AGENT, Running, env_for, write_config  # noqa: E402

pytestmark = pytest.mark.skipif(not AGENT.exists(), reason=f"{AGENT} is not built")

TOKEN = "e2e-orchestrator-token"
CLUSTER_ID = "0c7a4f0e-5b8d-4f7e-9a51-3d2b1c0e9f88"
FIXTURE = SOURCE / "test" / "testdata" / "orchestrator" / "cluster.yaml"
SECRETS = [b"hunter2-db", b"s3cr3t-pw", b"k3y-val"]
COLLECTORS = ["deployments", "replicasets", "pods", "services", "nodes", "persistentvolumes",
              "persistentvolumeclaims", "roles"]
TYPES = {41: "CollectorPod", 42: "CollectorReplicaSet", 43: "CollectorDeployment", 44: "CollectorService",
         45: "CollectorNode", 46: "CollectorCluster", 51: "CollectorPersistentVolume",
         52: "CollectorPersistentVolumeClaim", 54: "CollectorRole"}
OPENER = urllib.request.build_opener(urllib.request.ProxyHandler({}))


@pytest.fixture(scope="module")
def pb(tmp_path_factory):
    d = tmp_path_factory.mktemp("pb")
    subprocess.run(["protoc", "-I" + str(SOURCE), "--python_out=" + str(d), "proto/process/agent.proto"], check=True)
    sys.path.insert(0, str(d))
    from proto.process import agent_pb2
    return agent_pb2


@pytest.fixture
def cluster(tmp_path):
    api = ApiserverStandin(tmp_path / "api", tokens={TOKEN: "system:serviceaccount:kelvane:agent"})
    kc = api.kubeconfig(tmp_path / "kubeconfig", token=TOKEN)
    r = subprocess.run(["kubectl", "--kubeconfig", kc, "apply", "--validate=false", "-f", str(FIXTURE)],
                       capture_output=True, text=True, timeout=60)
    assert r.returncode == 0, r.stderr
    yield api, kc
    api.close()


@pytest.fixture
def receiver():
    with Receiver() as rx:
        yield rx


def start_agent(tmp_path, rx, kc, runner=True, skip=True, uts=None, **extra):
    settings = {
        "kubernetes_kubeconfig_path": kc, "kube_resources_namespace": "kelvane",
        "cluster_name": "e2e-cluster", "kel_url": rx.url, "api_key": "e2e-orchestrator-key",
        "orchestrator_explorer": {"enabled": True, "orchestrator_zr_url": rx.url, "extra_tags": ["team:e2e"]},
        "telemetry": {"enabled": True},
    }
    if runner:
        settings.update(clc_runner_enabled=True, extra_config_providers=["clusterchecks"])
    settings.update(extra)
    settings["confd_path"] = str(tmp_path / "conf" / "conf.d")
    conf, base = write_config(tmp_path, **settings)
    check = conf / "conf.d" / "orchestrator.d"
    check.mkdir(parents=True)
    # "Pods" is no collector name (names are compared exactly); "pods" twice counts once.
    (check / "conf.yaml").write_text(json.dumps({"init_config": {}, "instances": [
        {"skip_leader_election": skip, "collectors": COLLECTORS + ["pods", "Pods"]}]}))
    env = env_for(tmp_path, KUBERNETES="yes", ZR_ORCHESTRATOR_CLUSTER_ID=CLUSTER_ID)
    if uts:
        return UTSAgent(tmp_path, conf, uts, env), base
    return Running(tmp_path, conf, env=env), base


class UTSAgent:
    """`agent run` in a UTS namespace of its own named `host`."""

    def __init__(self, tmp_path, conf, host, env):
        self.out_path = tmp_path / "run.out"
        self.out = open(self.out_path, "w")
        self.proc = subprocess.Popen(["unshare", "--uts", "sh", "-c", f"hostname {host} && exec {AGENT} -c {conf} run"],
                                     stdout=self.out, stderr=subprocess.STDOUT, env=env)

    def output(self):
        return self.out_path.read_text(errors="replace")

    def stop(self, sig=signal.SIGINT, timeout=30):
        if self.proc.poll() is None:
            self.proc.send_signal(sig)
        try:
            return self.proc.wait(timeout=timeout)
        finally:
            self.out.close()


def decode(pb, req):
    raw = req.raw_body
    assert raw[0] == 3 and raw[1] == 2, raw[:16]  # version 3, zstd 0.5 body
    assert raw[4:16] == bytes(12)
    body = subprocess.run(["zstd", "-d", "-c", "-q"], input=raw[16:], capture_output=True, check=True).stdout
    # The frame is compressed: smaller than what it holds.
    assert len(body) < 1024 or len(raw) - 16 < len(body), (len(raw), len(body))
    msg = getattr(pb, TYPES[raw[2]])()
    msg.ParseFromString(body)
    return raw[2], body, msg


def posts(rx, since=0):
    return [r for r in rx.requests(since=since, path="/api/v1/orchestrator") if r.method == "POST"]


def expvar(base, name):
    doc = json.loads(OPENER.open(f"http://127.0.0.1:{base['expvar_port']}/debug/vars", timeout=5).read())
    return doc.get(name, {})


def test_a_cluster_check_runner_posts_the_changed_objects(tmp_path, cluster, receiver, pb):
    api, kc = cluster
    run, base = start_agent(tmp_path, receiver, kc)
    try:
        def all_types():
            return {r.raw_body[2] for r in posts(receiver) if len(r.raw_body) > 16} >= set(TYPES)
        poll(all_types, 60, "posts of every collected type")
        got = {}
        for req in posts(receiver):
            t, body, msg = decode(pb, req)
            for s in SECRETS:
                assert s not in body, (TYPES[t], s)
            assert req.header("X-Zr-Orchestrator-ClusterID") == CLUSTER_ID
            assert req.header("X-Zr-Hostname") == "e2e-host"
            assert int(req.header("X-ZR-Agent-Timestamp")) > 1700000000
            assert msg.clusterName == "e2e-cluster" and msg.clusterId == CLUSTER_ID
            assert list(msg.tags) == ["team:e2e"]
            got.setdefault(t, []).append(msg)

        deploys = {d.metadata.name: d for m in got[43] for d in m.deployments}
        assert set(deploys) == {"web", "api"}
        web = deploys["web"]
        assert (web.deploymentStrategy, web.maxUnavailable, web.maxSurge) == ("RollingUpdate", "25%", "")
        assert deploys["api"].deploymentStrategy == "Recreate"
        assert deploys["api"].conditionMessage == "Deployment does not have minimum availability."
        manifest = json.loads(web.yaml)
        assert manifest["metadata"]["annotations"]["kubectl.kubernetes.io/last-applied-configuration"] == "-"
        assert "kubectl.kubernetes.io/last-applied-configuration:-" in web.metadata.annotations
        pod = manifest["spec"]["template"]["spec"]
        env = {e["name"]: e for e in pod["containers"][0]["env"]}
        assert env["DB_PASSWORD"]["value"] == "********"
        assert env["HOME"]["value"] == "/root"
        assert env["TOKEN_SECRET"]["valueFrom"] == {"secretKeyRef": {"name": "web-secret", "key": "token"}}
        assert pod["containers"][0]["args"] == ["--password", "********", "API_KEY:********", "--port=80"]
        assert pod["initContainers"][0]["command"] == ["migrate", "--password", "********"]
        api_args = json.loads(deploys["api"].yaml)["spec"]["template"]["spec"]["containers"][0]["args"]
        assert api_args == ["--password", "********", "API_KEY:********"]

        pods = [p for m in got[41] for p in m.pods]
        assert [p.metadata.name for p in pods] == ["web-pending"]  # only the unscheduled pod
        assert pods[0].status == "Pending" and pods[0].conditionMessage == "0/3 nodes are available."

        nodes = {n.metadata.name: n for m in got[45] for n in m.nodes}
        assert set(nodes) == {"worker-1", "worker-2", "control-1"}
        assert list(nodes["control-1"].tags) == ["node_status:ready", "node_schedulable:false", "kube_node_role:control-plane",
                                                 "kube_node_role:master"]
        assert list(nodes["worker-2"].tags) == ["node_status:notready", "node_schedulable:true", "kube_node_role:worker"]
        assert nodes["worker-1"].status.capacity["cpu"] == 4000
        assert nodes["worker-1"].status.capacity["memory"] == 16 << 30
        cl = got[46][0]
        assert cl.groupSize == 0 and cl.groupId == got[45][0].groupId
        assert cl.cluster.nodeCount == 3
        assert cl.cluster.cpuCapacity == 4000 + 2000 + 1500
        assert dict(cl.cluster.kubeletVersions) == {"v1.28.3": 2, "v1.27.9": 1}
        assert dict(cl.cluster.apiServerVersions) == {"v1.28.3-standin": 1}
        assert cl.cluster.resourceVersion.isdigit() and cl.cluster.creationTimestamp > 0

        services = {s.metadata.name: s for m in got[44] for s in m.services}
        assert services["lb"].status.loadBalancerIngress == ["192.0.2.1", "lb1.example"]
        assert services["lb"].spec.healthCheckNodePort == 31000
        assert services["web"].spec.ports[0].targetPort == "8080"
        assert services["web-nodes"].spec.ports[0].targetPort == "web"
        pvs = {p.metadata.name: p for m in got[51] for p in m.persistentVolumes}
        assert list(pvs["pv-host"].tags) == ["pv_phase:bound", "pv_type:hostpath"]
        assert pvs["pv-csi"].spec.persistentVolumeType == "CSI"
        assert pvs["pv-nfs"].spec.persistentVolumeType == "<unknown>"
        assert got[52][0].persistentVolumeClaims[0].spec.resources.requests["storage"] == 10 << 30
        assert got[54][0].roles[0].rules[0].verbs == ["get", "list"]

        text = subprocess.run(["protoc", "-I" + str(SOURCE), "--decode=zephrel.taskwatch.CollectorDeployment",
                               "proto/process/agent.proto"], input=decode(pb, next(
                                   r for r in posts(receiver) if r.raw_body[2] == 43))[1],
                              capture_output=True, check=True).stdout
        assert b'clusterName: "e2e-cluster"' in text

        # Later runs resend no unchanged deployment; the cache counts hits.
        first = len([r for r in posts(receiver) if r.raw_body[2] == 43])
        poll(lambda: expvar(base, "orchestrator-cache").get("Deployment", 0) >= 2, 40, "deployment cache hits")
        later = [r for r in posts(receiver) if r.raw_body[2] == 43]
        assert all(not decode(pb, r)[2].deployments for r in later[first:])
        assert expvar(base, "orchestrator-sends")["Deployment"] == 2
        assert len(expvar(base, "orchestrator-cache")) == 17
        log = (tmp_path / "agent.log").read_text(errors="replace")
        assert log.count("Unsupported collector: Pods") >= 1, log[-3000:]
    finally:
        assert run.stop() == 0, run.output()


def test_no_forwarder_and_no_post_off_a_cluster_check_runner(tmp_path, cluster, receiver):
    api, kc = cluster
    run, base = start_agent(tmp_path, receiver, kc, runner=False)
    try:
        log = tmp_path / "agent.log"
        poll(lambda: log.exists() and "Leader Election not enabled" in log.read_text(errors="replace"), 40,
             "a run of the check")
        assert posts(receiver) == []
    finally:
        assert run.stop() == 0, run.output()


def holder(api):
    cm = api.get("configmaps", "kelvane", "zephrel-leader-election")
    raw = ((cm or {}).get("metadata", {}).get("annotations") or {}).get("control-plane.alpha.kubernetes.io/leader")
    return json.loads(raw)["holderIdentity"] if raw else None


def test_only_the_lock_holder_posts(tmp_path, cluster, receiver):
    if subprocess.run(["unshare", "--uts", "true"]).returncode != 0:
        pytest.skip("no UTS namespaces here")
    api, kc = cluster
    agents = []
    try:
        for host in ("node-a", "node-b"):
            root = tmp_path / host
            root.mkdir()
            run, _ = start_agent(root, receiver, kc, skip=False, uts=host, hostname=host, leader_election=True,
                                 leader_lease_duration=30)
            agents.append(run)
        poll(lambda: holder(api) and len(posts(receiver)) >= 9, 60, "a leader and its posts")
        leader = holder(api)
        # The follower's runs end without error and send nothing.
        senders = {r.header("X-Zr-Hostname") for r in posts(receiver)}
        assert senders == {leader}, senders
    finally:
        for a in agents:
            a.stop()
