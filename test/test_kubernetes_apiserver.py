"""End-to-end tests of the agent's Kubernetes API server access against the
loopback stand-in (test/apiserver_standin.py): real clients reading the
stand-in, "Kubernetes API Server availability" in `agent diagnose` (with a
kubeconfig and in-cluster), leader election between two agents, service
and namespace-label tags in the tagger, node-label host tags, and the
cluster-check runner with fleetward (test/fleetward_standin.py).

The cases wait on the agents (leases, pulls, flushes), not the CPU: they
run side by side (test/side_by_side.py), each with stand-ins of its own
(they count the requests they get and are told to deny some)."""

import contextlib
import functools
import inspect
import json
import os
import re
import signal
import socket
import ssl
import subprocess
import sys
import time
import urllib.request
from pathlib import Path

import pytest

SOURCE = Path(os.environ.get("KELVANE_SOURCE", Path(__file__).resolve().parents[1]))
sys.path.insert(0, str(SOURCE / "test"))
sys.path.insert(0, str(SOURCE / "tools"))

from apiserver_standin import ApiserverStandin, endpoints, namespace, node  # noqa: E402
from fleetward_standin import FleetwardStandin, check_config  # noqa: E402
from kubelet_standin import KubeletStandin, pod as kubelet_pod  # noqa: E402
from prom_text import problems  # noqa: E402
from receiver_client import Receiver, poll  # noqa: E402
from side_by_side import SideBySide  # noqa: E402
from test_agent import AGENT, Running, agent, env_for, free_port, write_config  # noqa: E402

pytestmark = pytest.mark.skipif(not AGENT.exists(), reason=f"{AGENT} is not built")

TOKEN = "e2e-apiserver-token"
FW_TOKEN = "w" * 40
OPENER = urllib.request.build_opener(urllib.request.ProxyHandler({}))


side = SideBySide(workers=9)


@contextlib.contextmanager
def closed_at_end(peer):
    try:
        yield peer
    finally:
        peer.close()


def api_standin(tmp_path):
    return closed_at_end(ApiserverStandin(tmp_path / "api", tokens={TOKEN: "system:serviceaccount:kelvane:agent"}))


def with_standins(case):
    """The case with the stand-ins its parameters name (api, kubelet,
    fleetward), started in that order for it alone and closed after it."""
    names = [n for n in inspect.signature(case).parameters if n in ("api", "kubelet", "fleetward")]

    @functools.wraps(case)
    def run(tmp_path):
        with contextlib.ExitStack() as stack:
            return case(tmp_path, **{n: stack.enter_context(STANDINS[n](tmp_path)) for n in names})
    del run.__wrapped__
    return run


def kubectl(kubeconfig, *args, timeout=30):
    return subprocess.run(["kubectl", "--kubeconfig", str(kubeconfig), *args], capture_output=True, text=True,
                          timeout=timeout)


def kube_env(tmp_path, **extra):
    return env_for(tmp_path, KUBERNETES="yes", **extra)


def api_settings(tmp_path, api, **extra):
    settings = {"kubernetes_kubeconfig_path": api.kubeconfig(tmp_path / "kubeconfig", token=TOKEN),
                "kube_resources_namespace": "kelvane", "cloud_provider_metadata": []}
    settings.update(extra)
    return settings


def diagnosis(out, name):
    m = re.search(r"=== Running " + re.escape(name) + r" diagnosis ===\n(.*?)===> (PASS|FAIL)", out, re.S)
    assert m, out
    return m.group(2), m.group(1)


# ---- the stand-in read by real clients ------------------------------------------------------

@side.case
@with_standins
def test_standin_speaks_to_kubectl_and_the_python_client(tmp_path, api):
    kc = api.kubeconfig(tmp_path / "kc", token=TOKEN)
    api.put("nodes", node("node-a", {"kubernetes.io/role": "worker"}))
    r = kubectl(kc, "get", "nodes", "-o", "name")
    assert r.returncode == 0 and "node/node-a" in r.stdout, r.stderr
    manifest = tmp_path / "cm.yaml"
    manifest.write_text("apiVersion: v1\nkind: ConfigMap\nmetadata:\n  name: c1\n  namespace: kelvane\ndata:\n  a: b\n")
    assert kubectl(kc, "apply", "--validate=false", "-f", str(manifest)).returncode == 0
    r = kubectl(kc, "get", "configmap", "c1", "-n", "kelvane", "-o", "jsonpath={.data.a}")
    assert r.stdout == "b", r.stderr

    watcher = subprocess.Popen(["kubectl", "--kubeconfig", str(kc), "get", "configmaps", "-n", "kelvane", "--watch",
                                "-o", "name"], stdout=subprocess.PIPE, text=True)
    try:
        poll(lambda: any(m[0] == "WATCH" for m in api.requests()), 20, "kubectl's watch")
        api.put("configmaps", {"metadata": {"name": "c2", "namespace": "kelvane"}})
        line = ""
        deadline = time.monotonic() + 20
        while "c2" not in line and time.monotonic() < deadline:
            line = watcher.stdout.readline()
        assert "configmap/c2" in line
    finally:
        watcher.kill()
        watcher.wait()

    from kubernetes import client, config, watch
    config.load_kube_config(str(kc))
    v1 = client.CoreV1Api()
    cm = v1.read_namespaced_config_map("c1", "kelvane")
    stale = cm.metadata.resource_version
    cm.data = {"a": "c"}
    v1.replace_namespaced_config_map("c1", "kelvane", cm)
    cm.metadata.resource_version = stale
    with pytest.raises(client.ApiException) as e:
        v1.replace_namespaced_config_map("c1", "kelvane", cm)
    assert e.value.status == 409
    api.set_window(1)
    api.put("configmaps", {"metadata": {"name": "c3", "namespace": "kelvane"}})
    with pytest.raises(client.ApiException) as e:
        for _ in watch.Watch().stream(v1.list_namespaced_config_map, "kelvane", resource_version=stale,
                                      timeout_seconds=5):
            pass
    assert e.value.status == 410

    bad = api.kubeconfig(tmp_path / "bad", token="wrong")
    assert "Unauthorized" in kubectl(bad, "get", "nodes").stderr
    api.deny("nodes")
    assert "Forbidden" in kubectl(kc, "get", "nodes").stderr


# ---- diagnose -----------------------------------------------------------------------------------

@side.case
@with_standins
def test_diagnose_passes_and_names_the_denied_resources_in_order(tmp_path, api):
    conf, _ = write_config(tmp_path, **api_settings(tmp_path, api))
    env = kube_env(tmp_path)

    def run():
        r = agent(tmp_path, "-c", str(conf), "diagnose", "--no-color", env=env)
        return diagnosis(r.stdout + r.stderr, "Kubernetes API Server availability")

    verdict, text = run()
    assert verdict == "PASS", text
    api.deny("events", "list")
    verdict, text = run()
    assert verdict == "FAIL"
    assert "check resources failed: event collection: " in text, text
    assert "pod collection" not in text, text
    api.deny("pods", "list")
    verdict, text = run()
    assert verdict == "FAIL"
    m = re.search(r"check resources failed: event collection: \".*events is forbidden.*\", "
                  r"pod collection: \".*pods is forbidden.*\"", text)
    assert m, text


@side.case
@with_standins
def test_in_cluster_configuration_from_the_service_account(tmp_path, api):
    """The agent in its own mount namespace over a tmpfs /run that holds
    the pod's service account, as in a pod."""
    if subprocess.run(["unshare", "--mount", "true"]).returncode != 0:
        pytest.skip("no mount namespaces here")
    conf, _ = write_config(tmp_path, kube_resources_namespace="kelvane", cloud_provider_metadata=[])
    account = tmp_path / "account"
    account.mkdir()
    (account / "token").write_text(TOKEN + "\n")
    (account / "ca.crt").write_text(Path(api.ca).read_text())
    (account / "namespace").write_text("kelvane\n")
    script = ("set -e; mount -t tmpfs tmpfs /run; mkdir -p /run/secrets/kubernetes.io/serviceaccount; "
              f"cp {account}/* /run/secrets/kubernetes.io/serviceaccount/; "
              f"exec {AGENT} -c {conf} diagnose --no-color")
    env = kube_env(tmp_path, KUBERNETES_SERVICE_HOST="127.0.0.1", KUBERNETES_SERVICE_PORT=str(api.port))
    r = subprocess.run(["unshare", "--mount", "sh", "-c", script], capture_output=True, text=True, timeout=60,
                       env=env)
    verdict, text = diagnosis(r.stdout + r.stderr, "Kubernetes API Server availability")
    assert verdict == "PASS", text
    users = {u for (_, _, u) in api.requests()}
    assert users == {"system:serviceaccount:kelvane:agent"}, users


# ---- leader election -------------------------------------------------------------------------------

LEADER_RE = re.compile(r'^leader_election_is_leader\{([^}]*)\} 1$', re.M)


class NamedAgent:
    """`agent run` in a UTS namespace of its own with the given host name
    (the candidate's identity)."""

    def __init__(self, root, api, host, token):
        root.mkdir()
        self.host = host
        self.conf, base = write_config(root, **api_settings(root, api, leader_election=True, leader_lease_duration=8,
                                                             telemetry={"enabled": True}))
        api.kubeconfig(root / "kubeconfig", token=token)
        self.expvar = base["expvar_port"]
        self.out = open(root / "run.out", "w")
        self.proc = subprocess.Popen(["unshare", "--uts", "sh", "-c", f"hostname {host} && exec {AGENT} -c {self.conf} run"],
                                     stdout=self.out, stderr=subprocess.STDOUT, env=kube_env(root))

    def leads(self):
        """True, False, or None when the gauge is not there (yet)."""
        try:
            text = OPENER.open(f"http://127.0.0.1:{self.expvar}/telemetry", timeout=2).read().decode()
        except OSError:
            return None
        m = LEADER_RE.search(text)
        if not m:
            return None
        return 'is_leader="true"' in m.group(1)

    def signal(self, sig):
        self.proc.send_signal(sig)

    def kill(self):
        if self.proc.poll() is None:
            self.proc.kill()
        self.proc.wait()
        self.out.close()


def holder(api):
    cm = api.get("configmaps", "kelvane", "zephrel-leader-election")
    raw = ((cm or {}).get("metadata", {}).get("annotations") or {}).get("control-plane.alpha.kubernetes.io/leader")
    return json.loads(raw)["holderIdentity"] if raw else None


@side.case
@with_standins
def test_one_leader_between_two_agents(tmp_path):
    if subprocess.run(["unshare", "--uts", "true"]).returncode != 0:
        pytest.skip("no UTS namespaces here")
    api = ApiserverStandin(tmp_path / "api", tokens={"token-a": "node-a", "token-b": "node-b"})
    agents = []
    try:
        a = NamedAgent(tmp_path / "a", api, "node-a", "token-a")
        b = NamedAgent(tmp_path / "b", api, "node-b", "token-b")
        agents += [a, b]

        def leaders(group):
            return [x for x in group if x.leads() is True]

        poll(lambda: len(leaders(agents)) == 1 and all(x.leads() is not None for x in agents), 40, "one leader")
        leader = leaders(agents)[0]
        other = b if leader is a else a
        kc = api.kubeconfig(tmp_path / "kc", token="token-a")
        r = kubectl(kc, "get", "configmap", "zephrel-leader-election", "-n", "kelvane", "-o",
                    "jsonpath={.metadata.annotations.control-plane\\.alpha\\.kubernetes\\.io/leader}")
        assert json.loads(r.stdout)["holderIdentity"] == leader.host, r.stdout + r.stderr

        # Three leases without a change; the idle leader makes at most two
        # requests per retry period (2 s).
        before = len([q for q in api.requests() if q[2] == leader.host and "zephrel-leader-election" in q[1]])
        start = time.monotonic()
        while time.monotonic() - start < 24:
            assert leader.leads() is True and other.leads() is False
            assert holder(api) == leader.host
            time.sleep(1)
        after = len([q for q in api.requests() if q[2] == leader.host and "zephrel-leader-election" in q[1]])
        assert after - before <= 2 * (24 / 2 + 1), after - before

        # The leader is killed: the other leads within 20 s.
        killed = time.monotonic()
        leader.kill()
        agents.remove(leader)
        poll(lambda: other.leads() is True, 20, "the other agent leading")
        assert holder(api) == other.host
        assert time.monotonic() - killed >= 6, "taken over before the lease ran out"

        # A third candidate, then the leader paused past a lease and resumed:
        # one leader at a time, and one in the end.
        c = NamedAgent(tmp_path / "c", api, "node-c", "token-a")
        agents.append(c)
        poll(lambda: c.leads() is False, 40, "the new candidate following")
        other.signal(signal.SIGSTOP)
        poll(lambda: c.leads() is True, 30, "the candidate taking over from the paused leader")
        other.signal(signal.SIGCONT)
        # The resumed agent's gauge is stale until its election task has run
        # again (a moment): after one second, never two leaders.
        resumed = time.monotonic()
        time.sleep(1)
        while time.monotonic() < resumed + 12:
            states = [x.leads() for x in agents]
            assert states.count(True) <= 1, states
            time.sleep(0.5)
        poll(lambda: [x.leads() for x in agents].count(True) == 1, 10, "exactly one leader")
        assert holder(api) == leaders(agents)[0].host
    finally:
        for x in agents:
            x.kill()
        api.close()


# ---- service and namespace tags, node host tags -------------------------------------------------------

KUBELET_TOKEN = "e2e-kubelet-token"
WEB_UID = "uid-web-0001"
WEB_ID = "a" * 64


def tagger_entities(text):
    out, entity = {}, None
    for line in text.splitlines():
        m = re.match(r"^=== Entity (\S+) ===$", line)
        if m:
            entity = m.group(1)
            out.setdefault(entity, set())
            continue
        if entity and line.startswith("Tags: ["):
            out[entity] |= set(line[len("Tags: ["):-1].split())
    return out


def kubelet_settings(tmp_path, kubelet):
    token_file = tmp_path / "kubelet-token"
    token_file.write_text(KUBELET_TOKEN + "\n")
    return {"kubernetes_kubelet_host": "127.0.0.1", "kubernetes_https_kubelet_port": kubelet.https_port,
            "kubernetes_http_kubelet_port": 0, "kubelet_client_ca": kubelet.ca,
            "kubelet_auth_token_path": str(token_file), "kubelet_cache_pods_duration": 1}


def kubelet_standin(tmp_path):
    k = KubeletStandin(tmp_path / "kubelet", token=KUBELET_TOKEN)
    try:
        k.write_pods([kubelet_pod("web-5d6f7-x2k9p", "shop", WEB_UID,
                                  [("web", "containerd://" + WEB_ID, "registry.local/team/web:1.2")],
                                  owners=[("ReplicaSet", "web-5d6f7")], pod_ip="10.4.0.5")])
    except BaseException:
        k.close()
        raise
    return closed_at_end(k)


def fleetward_standin(tmp_path):
    return closed_at_end(FleetwardStandin(tmp_path / "fw", token=FW_TOKEN))


STANDINS = {"api": api_standin, "kubelet": kubelet_standin, "fleetward": fleetward_standin}


def pod_tags(tmp_path, conf, env):
    r = agent(tmp_path, "-c", str(conf), "tagger-list", env=env)
    return tagger_entities(r.stdout).get("kubernetes_pod_uid://" + WEB_UID, set()) if r.returncode == 0 else set()


def host_tags(rx):
    doc = rx.wait_for_request(timeout=60, path="/intake/").json()
    return doc["host-tags"]["system"]


@side.case
@with_standins
def test_service_namespace_and_node_tags_from_the_api_server(tmp_path, api, kubelet):
    api.put("endpoints", endpoints("web-svc", "shop", [("10.4.0.5", "standin-node", "web-5d6f7-x2k9p", WEB_UID)]))
    api.put("namespaces", namespace("shop", {"team": "checkout"}))
    api.put("nodes", node("standin-node", {"kubernetes.io/role": "worker"}))
    with Receiver() as rx:
        settings = api_settings(tmp_path, api, **kubelet_settings(tmp_path, kubelet))
        settings.update(kel_url=rx.url, enable_metadata_collection=True,
                        kubernetes_namespace_labels_as_tags={"team": "team"},
                        # The autoscalers controller is in the catalog only: never started by the agent.
                        external_metrics_provider={"enabled": True, "api_key": "k", "viz_key": "v"})
        conf, _ = write_config(tmp_path, **settings)
        env = kube_env(tmp_path)
        run = Running(tmp_path, conf, env=env)
        try:
            poll(lambda: {"kube_service:web-svc", "team:checkout"} <= pod_tags(tmp_path, conf, env), 70,
                 "the service and namespace tags")
            assert "kube_node_role:worker" in host_tags(rx)
            assert not [r for r in api.requests() if "horizontalpodautoscalers" in r[1]]
            assert api.get("configmaps", "kelvane", "zephrel-custom-metrics") is None
        finally:
            run.kill()


@side.case
@with_standins
def test_service_namespace_and_node_tags_from_fleetward(tmp_path, api, kubelet, fleetward):
    fleetward.services = {"standin-node": {"shop": {"web-5d6f7-x2k9p": ["web-svc"]}}}
    fleetward.namespace_labels = {"shop": {"team": "checkout"}}
    fleetward.node_labels = {"standin-node": {"kubernetes.io/role": "worker"}}
    with Receiver() as rx:
        settings = kubelet_settings(tmp_path, kubelet)
        settings.update(kel_url=rx.url, enable_metadata_collection=True, cloud_provider_metadata=[],
                        kubernetes_namespace_labels_as_tags={"team": "team"},
                        fleetward={"enabled": True, "url": fleetward.url, "auth_token": FW_TOKEN})
        conf, _ = write_config(tmp_path, **settings)
        env = kube_env(tmp_path)
        run = Running(tmp_path, conf, env=env)
        try:
            poll(lambda: {"kube_service:web-svc", "team:checkout"} <= pod_tags(tmp_path, conf, env), 70,
                 "the service and namespace tags")
            assert "kube_node_role:worker" in host_tags(rx)
        finally:
            run.kill()
    paths = [r["path"] for r in fleetward.requests("service")]
    assert "/api/v1/tags/pod/standin-node" in paths, paths
    assert not [p for p in paths if p.startswith("/api/v1/tags/pod/standin-node/")], "one bulk request per pull"
    assert not api.requests(), "fleetward in use: the API server is not asked"
    for r in fleetward.requests():
        assert r["auth"] == "Bearer " + FW_TOKEN


# ---- the cluster-check runner --------------------------------------------------------------------------

def runner_get(port, path, token=None, ca=None):
    ctx = ssl.create_default_context()
    ctx.check_hostname = False
    ctx.verify_mode = ssl.CERT_NONE
    req = urllib.request.Request(f"https://127.0.0.1:{port}{path}")
    if token is not None:
        req.add_header("Authorization", "Bearer " + token)
    try:
        with urllib.request.build_opener(urllib.request.ProxyHandler({}), urllib.request.HTTPSHandler(context=ctx)).open(
                req, timeout=5) as r:
            return r.status, r.headers.get("Content-Type"), r.read().decode()
    except urllib.error.HTTPError as e:
        return e.code, e.headers.get("Content-Type"), e.read().decode()


def series(rx):
    return [s for req in rx.requests(path="/api/v1/series") for s in req.json()["series"]]


@side.case
@with_standins
def test_cluster_check_runner_with_fleetward(tmp_path, kubelet, fleetward):
    fleetward.cluster_checks = [check_config("uptime", "{}")]
    fleetward.last_change = 7
    port = free_port()
    with Receiver() as rx:
        settings = kubelet_settings(tmp_path, kubelet)
        settings.update(kel_url=rx.url, cloud_provider_metadata=[], clc_runner_enabled=True,
                        clc_runner_host="127.0.0.1", clc_runner_port=port,
                        config_providers=[{"name": "clusterchecks", "polling": True, "poll_interval": "2s"}],
                        fleetward={"enabled": True, "url": fleetward.url, "auth_token": FW_TOKEN},
                        telemetry={"enabled": True})
        conf, _ = write_config(tmp_path, **settings)
        env = kube_env(tmp_path)
        run = Running(tmp_path, conf, env=env)
        try:
            def configcheck():
                r = agent(tmp_path, "-c", str(conf), "configcheck", "--no-color", env=env)
                return r.stdout
            poll(lambda: "=== uptime check ===" in configcheck(), 60, "the dispatched check scheduled")
            assert "Configuration provider: cluster-checks" in configcheck()
            poll(lambda: any(s["metric"] == "system.uptime" for s in series(rx)), 60, "system.uptime")

            # The runner API, behind the fleetward token only.
            status, ctype, body = runner_get(port, "/api/v1/clcrunner/stats", FW_TOKEN)
            assert status == 200 and ctype == "text/plain", (status, body)
            stats = json.loads(body)
            assert any(k.startswith("uptime") for k in stats), stats
            assert set(next(iter(stats.values()))) == {"AverageExecutionTime", "MetricSamples", "LastExecFailed"}
            assert runner_get(port, "/api/v1/clcrunner/stats")[0] == 401
            assert runner_get(port, "/api/v1/clcrunner/stats", "x" * 40)[0] == 403
            assert runner_get(port, "/telemetry")[0] == 401
            status, _, text = runner_get(port, "/telemetry", FW_TOKEN)
            assert status == 200 and "# TYPE" in text
            assert problems(text) == [], problems(text)
            status, ctype, body = runner_get(port, "/api/v1/clcrunner/version", FW_TOKEN)
            assert status == 200 and "Major" in json.loads(body)

            # A redirect to the leader is followed, then the leader is asked directly.
            fleetward.redirect = "leader"
            poll(lambda: any("clusterchecks/status" in r["path"] for r in fleetward.requests("leader")), 30,
                 "a status post reaching the leader")
            served = len(fleetward.requests("service"))
            poll(lambda: len([r for r in fleetward.requests("leader") if "clusterchecks" in r["path"]]) >= 3, 30,
                 "more calls to the leader")
            assert len([r for r in fleetward.requests("service") if "clusterchecks" in r["path"]]) <= \
                len([r for r in fleetward.requests("service")[:served] if "clusterchecks" in r["path"]]) + 1
            for r in fleetward.requests():
                assert r["auth"] == "Bearer " + FW_TOKEN and r["real_ip"] == "127.0.0.1", r

            # A redirect to plain HTTP ends the call: no token there.
            fleetward.redirect = "http"
            fleetward.fail_leader = True  # the remembered leader fails: back to the service
            mark = len(fleetward.requests("service"))
            poll(lambda: len(fleetward.requests("service")) > mark + 1, 30, "calls through the service")
            assert fleetward.requests("http") == []
            fleetward.fail_leader = False
        finally:
            run.kill()


@side.case
@with_standins
def test_diagnose_fleetward_availability(tmp_path, fleetward):
    """Fleetward serves a certificate it made itself: the version is read
    over it with the token, and a wrong token is refused."""
    def run(token):
        conf, _ = write_config(tmp_path, cloud_provider_metadata=[],
                               fleetward={"enabled": True, "url": fleetward.url, "auth_token": token})
        r = agent(tmp_path, "-c", str(conf), "diagnose", "--no-color", env=kube_env(tmp_path))
        return diagnosis(r.stdout + r.stderr, "Fleetward availability")

    verdict, text = run(FW_TOKEN)
    assert verdict == "PASS", text
    assert [r["auth"] for r in fleetward.requests() if r["path"] == "/version"][:1] == ["Bearer " + FW_TOKEN]
    verdict, text = run("x" * 40)
    assert verdict == "FAIL" and "unexpected status code from fleetward: 403" in text, text
