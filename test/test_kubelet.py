"""End-to-end tests of the agent's kubelet client against the loopback
stand-in (test/kubelet_standin.py): endpoint selection over verified HTTPS
with a bearer token, the fall-backs, "Kubelet availability" in `agent
diagnose`, the connection settings Python checks get, and the node's pods
in the tagger, autodiscovery and the logs.

The cases wait on the agent (its pulls of the pods, the tagger, check
runs): they run side by side (test/side_by_side.py), each with a stand-in
(and agent) of its own."""

import contextlib
import functools
import inspect
import json
import os
import re
import sys
from pathlib import Path

import pytest

SOURCE = Path(os.environ.get("KELVANE_SOURCE", Path(__file__).resolve().parents[1]))
sys.path.insert(0, str(SOURCE / "test"))

from kubelet_standin import KubeletStandin, header_value, pod  # noqa: E402
from test_agent import AGENT, agent, env_for, free_port, write_config  # noqa: E402
from side_by_side import SideBySide  # noqa: E402

pytestmark = pytest.mark.skipif(not AGENT.exists(), reason=f"{AGENT} is not built")

TOKEN = "e2e-kubelet-token"

CONNECTION_CHECK = '''
import json
import kubeutil
from kelvane_checks.base import AgentCheck

class KubeConn(AgentCheck):
    def check(self, instance):
        with open(instance["out"], "w") as f:
            json.dump(kubeutil.get_kubelet_connection_info(), f)
'''


side = SideBySide(workers=13)


@contextlib.contextmanager
def standin_for(tmp_path):
    s = KubeletStandin(tmp_path / "kubelet", token=TOKEN)
    try:
        yield s
    finally:
        s.close()


def with_standin(case):
    """The case with a stand-in (`standin`) of its own, and the agent over it
    (`kube_agent`) when it names one."""
    names = inspect.signature(case).parameters

    @functools.wraps(case)
    def run(tmp_path, **params):
        with standin_for(tmp_path) as standin:
            if "kube_agent" not in names:
                return case(tmp_path, standin, **params)
            with agent_over(tmp_path, standin) as kube_agent:
                return case(tmp_path, standin, kube_agent, **params)
    del run.__wrapped__
    run.__signature__ = inspect.Signature([p for p in names.values() if p.name not in ("standin", "kube_agent")])
    return run


def kube_settings(tmp_path, standin, https_port=None, http_port=0, **extra):
    token_file = tmp_path / "token"
    token_file.write_text(TOKEN + "\n")  # as service-account token files often end
    settings = {
        "cloud_provider_metadata": [],
        "kubernetes_kubelet_host": "127.0.0.1",
        "kubernetes_https_kubelet_port": standin.https_port if https_port is None else https_port,
        "kubernetes_http_kubelet_port": http_port,
        "kubelet_client_ca": standin.ca,
        "kubelet_auth_token_path": str(token_file),
    }
    settings.update(extra)
    return settings


def kube_env(tmp_path):
    return env_for(tmp_path, KUBERNETES="yes")


def diagnose_with_log(tmp_path, conf):
    """The Kubelet availability verdict, its text, and everything the command wrote."""
    r = agent(tmp_path, "-c", str(conf), "diagnose", "--no-color", env=kube_env(tmp_path))
    log = tmp_path / "agent.log"
    out = r.stdout + r.stderr + (log.read_text(errors="replace") if log.exists() else "")
    m = re.search(r"=== Running Kubelet availability diagnosis ===\n(.*?)===> (PASS|FAIL)", out, re.S)
    assert m, out
    return m.group(2), m.group(1), out


def diagnose(tmp_path, conf):
    verdict, text, _ = diagnose_with_log(tmp_path, conf)
    return verdict, text


def closed_port():
    return free_port()  # bound and released: nothing listens there


@side.case
@with_standin
def test_verified_https_sends_exactly_the_trimmed_token(tmp_path, standin):
    conf, _ = write_config(tmp_path, **kube_settings(tmp_path, standin))
    verdict, text = diagnose(tmp_path, conf)
    assert verdict == "PASS", text
    reqs = standin.requests("https")
    assert reqs and reqs[0]["path"] == "/spec"
    for r in reqs:
        assert header_value(r["headers"], "Authorization") == [f"bearer {TOKEN}"], r["headers"]


UNVERIFIED_WARNINGS = [
    "Successfully connected to the kubelet over HTTPS without TLS certificate verification",
    "This can be disabled via configuration setting 'kubelet_fallback_to_unverified_tls'",
    "To fix certificate verification make sure the Kubelet uses a certificate signed by a well-known CA or by "
    "the configured CA, which usually is the CA of the Kubernetes API server",
]


@pytest.mark.parametrize("anonymous_status", [401, 403])
@side.case
@with_standin
def test_kubelet_of_its_own_certificate_gets_the_token_unverified(tmp_path, standin, anonymous_status):
    """A kubelet serving a certificate it signed itself, with the settings
    the agent ships with: the unverified retry carries the token (a kubelet
    asking for it answers 401 without, one letting anonymous requests in
    403), with the three warnings in order."""
    standin.anonymous_status = anonymous_status
    settings = kube_settings(tmp_path, standin, https_port=standin.selfsigned_port, http_port=closed_port(),
                             log_level="warn", log_to_console=True)
    conf, _ = write_config(tmp_path, **settings)
    verdict, text, out = diagnose_with_log(tmp_path, conf)
    assert verdict == "PASS", out
    at = [out.find(w) for w in UNVERIFIED_WARNINGS]
    assert -1 not in at and at == sorted(at), out
    reqs = standin.requests("selfsigned")
    assert reqs and reqs[0]["path"] == "/spec"
    for r in reqs:
        assert header_value(r["headers"], "Authorization") == [f"bearer {TOKEN}"], r["headers"]


@side.case
@with_standin
def test_no_unverified_retry_when_switched_off(tmp_path, standin):
    settings = kube_settings(tmp_path, standin, https_port=standin.selfsigned_port, http_port=closed_port(),
                             kubelet_fallback_to_unverified_tls=False)
    conf, _ = write_config(tmp_path, **settings)
    verdict, text = diagnose(tmp_path, conf)
    assert verdict == "FAIL", text
    assert ("impossible to reach Kubelet with host: 127.0.0.1. Please check if your setup requires "
            "kubelet_tls_verify = false") in text, text
    # Every handshake failed: no request (and no token) reached the kubelet.
    assert standin.requests("selfsigned") == []


@side.case
@with_standin
def test_unverified_https_switched_off_falls_back_to_http_without_credentials(tmp_path, standin):
    settings = kube_settings(tmp_path, standin, https_port=standin.selfsigned_port, http_port=standin.http_port,
                             kubelet_fallback_to_unverified_tls=False)
    conf, _ = write_config(tmp_path, **settings)
    verdict, text = diagnose(tmp_path, conf)
    assert verdict == "PASS", text
    assert standin.requests("http"), "the HTTP listener was not asked"
    assert standin.requests("selfsigned") == []
    for r in standin.requests("http"):
        assert header_value(r["headers"], "Authorization") == [], r


@side.case
@with_standin
def test_explicitly_unverified_https_sends_the_credentials_with_a_warning(tmp_path, standin):
    settings = kube_settings(tmp_path, standin, https_port=standin.selfsigned_port, http_port=closed_port(),
                             kubelet_tls_verify=False, log_level="warn", log_to_console=True)
    conf, _ = write_config(tmp_path, **settings)
    verdict, _, out = diagnose_with_log(tmp_path, conf)
    assert verdict == "PASS", out
    assert "kubelet_tls_verify is false" in out, out
    reqs = standin.requests("selfsigned")
    assert reqs and all(header_value(q["headers"], "Authorization") == [f"bearer {TOKEN}"] for q in reqs), reqs


@side.case
@with_standin
def test_both_ports_disabled(tmp_path, standin):
    conf, _ = write_config(tmp_path, **kube_settings(tmp_path, standin, https_port=0, http_port=0))
    verdict, text = diagnose(tmp_path, conf)
    assert verdict == "FAIL"
    assert "Invalid Kubelet configuration: both HTTPS and HTTP ports are disabled" in text, text


def run_connection_check(tmp_path, settings):
    checksd = tmp_path / "checks.d"
    confd = tmp_path / "conf.d"
    checksd.mkdir()
    confd.mkdir()
    out = tmp_path / "conn.json"
    (checksd / "kubeconn.py").write_text(CONNECTION_CHECK)
    (confd / "kubeconn.yaml").write_text(f"init_config:\n\ninstances:\n  - out: {json.dumps(str(out))}\n")
    conf, _ = write_config(tmp_path, additional_checksd=str(checksd), confd_path=str(confd),
                           check_state_root_path=str(tmp_path / "state"), **settings)
    r = agent(tmp_path, "-c", str(conf), "check", "kubeconn", env=kube_env(tmp_path))
    assert out.exists(), r.stdout + r.stderr
    return json.loads(out.read_text())


@side.case
@with_standin
def test_python_checks_get_the_connection_settings(tmp_path, standin):
    info = run_connection_check(tmp_path, kube_settings(tmp_path, standin))
    assert info == {"url": f"https://127.0.0.1:{standin.https_port}", "verify_tls": "true", "ca_cert": standin.ca,
                    "token": TOKEN}, info


@side.case
@with_standin
def test_python_checks_get_the_unverified_connection_settings(tmp_path, standin):
    """The unverified retry keeps the token and the client certificate."""
    crt, key = str(standin.folder / "server.crt"), str(standin.folder / "server.key")
    settings = kube_settings(tmp_path, standin, https_port=standin.selfsigned_port, http_port=closed_port(),
                             kubelet_client_crt=crt, kubelet_client_key=key)
    info = run_connection_check(tmp_path, settings)
    assert info == {"url": f"https://127.0.0.1:{standin.selfsigned_port}", "verify_tls": "false",
                    "ca_cert": standin.ca, "client_crt": crt, "client_key": key, "token": TOKEN}, info


@side.case
@with_standin
def test_python_checks_get_only_the_url_over_http(tmp_path, standin):
    settings = kube_settings(tmp_path, standin, https_port=standin.selfsigned_port, http_port=standin.http_port,
                             kubelet_fallback_to_unverified_tls=False)
    info = run_connection_check(tmp_path, settings)
    assert info == {"url": f"http://127.0.0.1:{standin.http_port}"}, info


@side.case
@with_standin
def test_real_clients_read_the_standin(tmp_path, standin):
    """The stand-in answers as a kubelet does for the clients the project knows."""
    import shutil
    import subprocess
    standin.write_pods([pod("web-5d6f7-x2k9p", "shop", "uid-web", [("web", "containerd://" + "a" * 64,
                                                                     "registry.local/team/web:1.2")])])
    if shutil.which("kubectl"):
        r = subprocess.run(["kubectl", "get", "--raw", "/pods", "--server", f"https://127.0.0.1:{standin.https_port}",
                            "--certificate-authority", standin.ca, "--token", TOKEN], capture_output=True, text=True,
                           timeout=30)
        assert r.returncode == 0, r.stderr
        assert json.loads(r.stdout)["items"][0]["metadata"]["name"] == "web-5d6f7-x2k9p"
    try:
        from kubernetes.client import ApiClient
    except ImportError:
        pytest.skip("python3-kubernetes is not installed")

    class Resp:
        data = standin.pods_path.read_text()

    pods = ApiClient().deserialize(Resp(), "V1PodList")
    assert type(pods).__name__ == "V1PodList"
    assert pods.items[0].status.container_statuses[0].container_id == "containerd://" + "a" * 64


# ---- The node's pods in `agent run` -----------------------------------------

WEB_ID = "a" * 64
VIZ_ID = "b" * 64
WEB_UID = "0d5e2c1a-1111-4c8e-9d53-000000000001"


def node_fixture(annotations=None):
    web_annotations = {
        "ad.kelvane.com/web.check_names": '["nginx"]',
        "ad.kelvane.com/web.init_configs": "[{}]",
        "ad.kelvane.com/web.instances": '[{"nginx_status_url": "http://%%host%%:8080/status"}]',
        "ad.kelvane.com/db.check_names": '["postgres"]',
        "ad.kelvane.com/web.logs": '[{"source": "webapp", "service": "shop-web"}]',
    }
    web_annotations.update(annotations or {})
    return [
        pod("web-5d6f7-x2k9p", "shop", WEB_UID, [("web", "containerd://" + WEB_ID, "registry.local/team/web:1.2")],
            owners=[("ReplicaSet", "web-5d6f7")], annotations=web_annotations),
        pod("viz-api-1234567-q8w4z", "shop", "uid-viz", [("viz", "containerd://" + VIZ_ID, "viz:3")],
            owners=[("ReplicaSet", "viz-api-1234567")], pod_ip="10.4.0.7",
            annotations={"prometheus.io/scrape": "true", "prometheus.io/port": "9090"}),
        pod("backup-271-7xk2p", "ops", "uid-backup-271", [("backup", "containerd://" + "c" * 64, "backup:1")],
            owners=[("Job", "backup-271")]),
        pod("backup-1-m2n3b", "ops", "uid-backup-1", [("backup", "containerd://" + "d" * 64, "backup:1")],
            owners=[("Job", "backup-1")]),
    ]


def tagger_entities(text):
    """tagger-list output: entity -> set of tags."""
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


@contextlib.contextmanager
def agent_over(tmp_path, standin, https_port=None):
    from test_agent import Running
    standin.write_pods(node_fixture())
    settings = kube_settings(tmp_path, standin, https_port=https_port, http_port=closed_port(),
                             kubelet_cache_pods_duration=1, api_key="0123456789abcdef0123456789abcdef")
    conf, _ = write_config(tmp_path, **settings)
    r = Running(tmp_path, conf, env=kube_env(tmp_path))
    try:
        yield conf, r
    finally:
        r.kill()


@side.case
@with_standin
def test_health_lists_the_kubelet_listener(tmp_path, standin, kube_agent):
    """The kubelet listener answers its liveness handle: `agent health`
    lists it among the components."""
    from test_agent import poll
    conf, run = kube_agent

    def healthy():
        r = agent(tmp_path, "-c", str(conf), "-n", "health", env=kube_env(tmp_path))
        m = re.search(r"^=== \d+ healthy components ===\n(.*)$", r.stdout, re.M)
        return m and "ad-kubeletlistener" in m.group(1).split(", ")

    # Healthy from the catalog's first heartbeat round on (15 seconds).
    poll(healthy, 60, "the kubelet listener among the healthy components of agent health")


@side.case
@with_standin
def test_pods_reach_the_tagger_and_leave_it(tmp_path, standin, kube_agent):
    from test_agent import poll
    conf, run = kube_agent
    env = kube_env(tmp_path)

    def entities():
        r = agent(tmp_path, "-c", str(conf), "tagger-list", env=env)
        return tagger_entities(r.stdout) if r.returncode == 0 else {}

    poll(lambda: "kubernetes_pod_uid://uid-backup-1" in entities(), 40, "the pods in the tagger")
    poll(lambda: "container_id://" + WEB_ID in entities(), 20, "the containers in the tagger")
    e = entities()
    web = e["kubernetes_pod_uid://" + WEB_UID]
    assert {"kube_deployment:web", "pod_name:web-5d6f7-x2k9p", "kube_namespace:shop"} <= web, web
    assert "kube_deployment:viz-api" in e["kubernetes_pod_uid://uid-viz"]
    b271 = e["kubernetes_pod_uid://uid-backup-271"]
    assert "kube_cronjob:backup" in b271 and "kube_job:backup-271" in b271, b271
    b1 = e["kubernetes_pod_uid://uid-backup-1"]
    assert "kube_job:backup-1" in b1 and not any(t.startswith("kube_cronjob:") for t in b1), b1
    assert "kube_container_name:web" in e["container_id://" + WEB_ID]
    for r in standin.requests("https"):
        assert header_value(r["headers"], "Authorization") == [f"bearer {TOKEN}"], r["headers"]

    # A pod gone from "/pods" leaves the workload store within 45 seconds
    # (the tagger keeps deleted entities a while of its own).
    def workloads():
        r = agent(tmp_path, "-c", str(conf), "workload-list", env=env)
        return r.stdout if r.returncode == 0 else ""
    assert "uid-viz" in workloads() and VIZ_ID in workloads()
    standin.write_pods([p for p in node_fixture() if p["metadata"]["uid"] != "uid-viz"])
    poll(lambda: "uid-viz" not in workloads(), 45, "the removed pod gone")
    listing = workloads()
    assert VIZ_ID not in listing and WEB_UID in listing and WEB_ID in listing, listing


@pytest.mark.parametrize("anonymous_status", [401, 403])
@side.case
@with_standin
def test_pods_read_from_a_kubelet_of_its_own_certificate(tmp_path, standin, anonymous_status):
    """`agent run` with the TLS settings it ships with reads the pods of a
    kubelet whose certificate it cannot verify (the token goes with every
    request)."""
    from test_agent import poll
    standin.anonymous_status = anonymous_status
    with agent_over(tmp_path, standin, https_port=standin.selfsigned_port) as (conf, _):
        def entities():
            r = agent(tmp_path, "-c", str(conf), "tagger-list", env=kube_env(tmp_path))
            return tagger_entities(r.stdout) if r.returncode == 0 else {}

        poll(lambda: "kubernetes_pod_uid://" + WEB_UID in entities(), 40, "the pods in the tagger")
    pulls = [r for r in standin.requests("selfsigned") if r["path"] == "/pods"]
    assert pulls, standin.requests("selfsigned")
    for r in standin.requests("selfsigned"):
        assert header_value(r["headers"], "Authorization") == [f"bearer {TOKEN}"], r["headers"]


@side.case
@with_standin
def test_configcheck_shows_pod_templates_and_their_errors(tmp_path, standin):
    from test_agent import Running, poll
    standin.write_pods(node_fixture())
    settings = kube_settings(tmp_path, standin, http_port=closed_port(), kubelet_cache_pods_duration=1,
                             api_key="0123456789abcdef0123456789abcdef", prometheus_scrape={"enabled": True})
    conf, _ = write_config(tmp_path, **settings)
    run = Running(tmp_path, conf, env=kube_env(tmp_path))
    try:
        env = kube_env(tmp_path)

        def configcheck():
            r = agent(tmp_path, "-c", str(conf), "configcheck", env=env)
            return r.stdout if r.returncode == 0 else ""

        poll(lambda: "http://10.4.0.7:9090/metrics" in configcheck() and "nginx" in configcheck(), 40,
             "the pod configurations")
        out = configcheck()
        assert "Configuration provider: prometheus-pods" in out, out
        assert f"Configuration source: kubelet:containerd://{WEB_ID}" in out, out
        assert ("annotation ad.kelvane.com/db.check_names is invalid: db doesn't match a container identifier [web]"
                in out), out
        assert "shop/web-5d6f7-x2k9p" in out, out
        assert "Unable to find this provider in the catalog: kubelet" not in run.output()
        assert "Listener kubelet was not registered" not in run.output()
    finally:
        run.kill()


def unshare_works():
    import shutil
    import subprocess
    if not shutil.which("unshare"):
        return False
    args = ["unshare", "--mount"] + ([] if os.geteuid() == 0 else ["--user", "--map-root-user"])
    r = subprocess.run(args + ["sh", "-c", "mount -t tmpfs tmpfs /var/log"], capture_output=True, timeout=20)
    return r.returncode == 0


def run_in_pod_log_namespace(tmp_path, conf, pods_dir, env=None, log_folders=()):
    """`agent run` in a mount namespace of its own where /var/log/pods is
    `pods_dir`, and each (folder, name) of `log_folders` is /var/log/<name>;
    its output goes to run.out."""
    import subprocess
    ns = ["unshare", "--mount"] + ([] if os.geteuid() == 0 else ["--user", "--map-root-user"])
    binds = "".join(f"mkdir /var/log/{name} && mount --bind {folder} /var/log/{name} && "
                    for folder, name in log_folders)
    script = (f"mount -t tmpfs tmpfs /var/log && mkdir /var/log/pods && mount --bind {pods_dir} /var/log/pods "
              f"&& {binds}exec {AGENT} -c {conf} run")
    out = open(tmp_path / "run.out", "w")
    proc = subprocess.Popen(ns + ["sh", "-c", script], stdout=out, stderr=subprocess.STDOUT,
                            env=env or kube_env(tmp_path))
    return proc, out


def end_run(proc, out):
    import subprocess
    proc.terminate()
    try:
        proc.wait(timeout=30)
    except subprocess.TimeoutExpired:
        proc.kill()
    out.close()


@side.case
@with_standin
def test_pod_logs_begin_once_a_late_kubelet_answers(tmp_path, standin):
    """With the kubelet down when the logs agent starts, the container
    launcher keeps its Kubernetes candidate on the kubelet client's retrier
    and picks it once the kubelet answers: the pod's lines arrive with no
    restart, each once."""
    import time
    from receiver_client import Receiver, poll
    if not unshare_works():
        pytest.skip("no mount namespace here")
    pods_dir = tmp_path / "pods"
    container_dir = pods_dir / f"shop_web-5d6f7-x2k9p_{WEB_UID}" / "web"
    container_dir.mkdir(parents=True)
    log_file = container_dir / "0.log"
    log_file.write_text("")
    standin.write_pods(node_fixture())
    standin.answering = False
    with Receiver() as rx:
        (tmp_path / "logsrun").mkdir()
        settings = kube_settings(tmp_path, standin, http_port=closed_port(), logs_enabled=True,
                                 logs_config={"logs_zr_url": f"127.0.0.1:{rx.port}", "logs_no_ssl": True,
                                              "run_path": str(tmp_path / "logsrun")})
        conf, _ = write_config(tmp_path, **settings)
        proc, out = run_in_pod_log_namespace(tmp_path, conf, pods_dir)
        try:
            output = lambda: (tmp_path / "run.out").read_text()  # noqa: E731
            poll(lambda: "Could not find an available a container launcher - will try again in" in output(), 60,
                 "the container launcher waiting for the kubelet")
            assert "Kubernetes launcher is not available: " in output()
            standin.answering = True
            seq = iter(range(1_000_000))

            def posted():
                msgs = []
                for req in rx.requests(path="/api/v2/logs"):
                    if req.body:
                        msgs.extend(json.loads(req.body))
                return [m["message"] for m in msgs if "late-kubelet" in m["message"]]

            def arrived():
                # Appended until the tailer, which starts at the end, has picked the file up.
                with open(log_file, "a") as f:
                    f.write(f"2026-12-19T10:00:00.000000000Z stdout F late-kubelet {next(seq)}\n")
                return posted()

            # The kubelet client's retrier waits 1 s, then 2, 4, 8 ... between attempts.
            poll(arrived, 90, "a line of the pod's container")
            assert "Kubernetes launcher is available" in output()
            assert proc.poll() is None, output()[-4000:]
            got = posted()
            assert len(got) == len(set(got)), got
            assert "A source already exist" not in output()
        finally:
            end_run(proc, out)


@side.case
@with_standin
def test_annotated_container_files_in_var_log_pods_are_tailed(tmp_path, standin):
    """The agent runs in its own mount namespace where /var/log/pods is the
    test's folder: the launcher's fixed path and the untrusted-roots check
    stay as they are."""
    import subprocess
    import time
    from receiver_client import Receiver, poll
    if not unshare_works():
        pytest.skip("no mount namespace here")
    pods_dir = tmp_path / "pods"
    container_dir = pods_dir / f"shop_web-5d6f7-x2k9p_{WEB_UID}" / "web"
    container_dir.mkdir(parents=True)
    log_file = container_dir / "0.log"
    log_file.write_text("")
    standin.write_pods(node_fixture())
    with Receiver() as rx:
        settings = kube_settings(tmp_path, standin, http_port=closed_port(), logs_enabled=True,
                                 logs_config={"logs_zr_url": f"127.0.0.1:{rx.port}", "logs_no_ssl": True,
                                              "run_path": str(tmp_path / "logsrun")})
        (tmp_path / "logsrun").mkdir()
        conf, _ = write_config(tmp_path, **settings)
        ns = ["unshare", "--mount"] + ([] if os.geteuid() == 0 else ["--user", "--map-root-user"])
        script = (f"mount -t tmpfs tmpfs /var/log && mkdir /var/log/pods && mount --bind {pods_dir} /var/log/pods "
                  f"&& exec {AGENT} -c {conf} run")
        out = open(tmp_path / "run.out", "w")
        proc = subprocess.Popen(ns + ["sh", "-c", script], stdout=out, stderr=subprocess.STDOUT,
                                env=kube_env(tmp_path))
        try:
            def posted():
                msgs = []
                for req in rx.requests(path="/api/v2/logs"):
                    if req.body:
                        msgs.extend(json.loads(req.body))
                return msgs

            def arrived():
                # Appended until the tailer, which starts at the end, has picked the file up.
                with open(log_file, "a") as f:
                    f.write(f"2026-12-19T10:00:00.000000000Z stdout F hello {time.time()}\n")
                return [m for m in posted() if "hello" in m["message"]]

            got = poll(arrived, 60, "a line of the container's file")
            msg = got[0]
            assert (msg["service"], msg["zrsource"]) == ("shop-web", "webapp"), msg
            assert "A source already exist" not in (tmp_path / "run.out").read_text()
        finally:
            proc.terminate()
            try:
                proc.wait(timeout=30)
            except subprocess.TimeoutExpired:
                proc.kill()
            out.close()


@side.case
@with_standin
def test_host_metadata_names_the_kubelet_version_and_queries_are_counted(tmp_path, standin):
    from receiver_client import Receiver, poll
    from test_agent import OPENER, Running
    standin.write_pods(node_fixture())
    with Receiver() as rx:
        settings = kube_settings(tmp_path, standin, http_port=closed_port(), kel_url=rx.url,
                                 enable_metadata_collection=True)
        conf, base = write_config(tmp_path, **settings)
        run = Running(tmp_path, conf, env=kube_env(tmp_path))
        try:
            def kubelet_meta():
                for req in rx.requests(path="/intake/"):
                    try:
                        meta = req.json().get("container-meta") or {}
                    except ValueError:
                        continue
                    if "kubelet_version" in meta:
                        return meta
                return None

            meta = poll(kubelet_meta, 60, "the kubelet version in the host payload")
            assert meta["kubelet_version"] == "v1.27.3", meta

            def queries():
                try:
                    with OPENER.open(f"http://127.0.0.1:{base['expvar_port']}/debug/vars", timeout=5) as resp:
                        return json.loads(resp.read().decode()).get("kubeletQueries", 0)
                except (OSError, ValueError):
                    return 0
            poll(lambda: queries() >= 2, 30, "kubeletQueries")
            assert queries() <= len(standin.requests()) + 1
        finally:
            run.kill()
