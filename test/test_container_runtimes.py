"""End-to-end tests of the container runtimes in `agent run` against a
private Docker engine: the workload store and the tagger follow the
engine's containers (starts, deaths, engine restarts), `agent diagnose`
checks the engine, and the host payload names its version.

The cases wait on the agent and the engine, not the CPU: they run side by
side (test/side_by_side.py). Those that only add containers of their own
names share the session's engine; those that stop or restart their engine,
or compare the agent's view with the whole of `docker ps`, have a private
engine each."""

import functools
import os
import re
from pathlib import Path
import subprocess
import time

import pytest

from docker_engine import DockerEngine, docker_engine, poll, private_engine  # noqa: F401
from side_by_side import SideBySide
from test_agent import AGENT, Running, env_for, write_config

pytestmark = pytest.mark.skipif(not AGENT.exists(), reason=f"{AGENT} is not built")

ANSI = re.compile(r"\x1b\[[0-9;]*m")


def cli(conf, env, *args):
    res = subprocess.run([str(AGENT), "-n", "-c", str(conf), *args], capture_output=True, text=True, timeout=60,
                         env=env)
    return ANSI.sub("", res.stdout + res.stderr)


def entity_blocks(text):
    """tagger-list output: entity ID -> its text block."""
    out = {}
    for block in text.split("=== Entity ")[1:]:
        head, _, rest = block.partition(" ===\n")
        out[head.strip()] = rest
    return out


def workload_ids(text):
    """workload-list output: the container IDs the store holds from source docker."""
    return set(re.findall(r"sources\(merged\):\[[^\]]*docker[^\]]*\] id: ([0-9a-f]{64})", text))


side = SideBySide("docker_engine", workers=8)


def private(case):
    """The case on an engine of its own, ended with it."""
    @functools.wraps(case)
    def run(tmp_path, **kwargs):
        with private_engine() as engine:
            return case(tmp_path, engine, **kwargs)
    del run.__wrapped__
    return run


def agent_env(tmp_path, engine):
    return env_for(tmp_path, DOCKER_HOST=engine.host)


def start_agent(tmp_path, engine, **settings):
    conf, _ = write_config(tmp_path, cloud_provider_metadata=[], **settings)
    env = agent_env(tmp_path, engine)
    r = Running(tmp_path, conf, env=env)
    r.wait_for_output("workloadmeta store initialized successfully")
    return r, conf, env


@side.case
def test_containers_reach_the_store_and_the_tagger(tmp_path, docker_engine):
    engine = docker_engine
    before = engine.run("kel-before", labels={"com.kelvane.tags.env": "e2e"})
    r, conf, env = start_agent(tmp_path, engine)
    try:
        def tagged():
            blocks = entity_blocks(cli(conf, env, "tagger-list"))
            return blocks.get(f"container_id://{before}", "")

        block = poll(lambda: (lambda b: b if "short_image:kelbusy" in b else "")(tagged()), 30, "tags of the container")
        for tag in ("short_image:kelbusy", "image_tag:1", "env:e2e", "container_name:kel-before"):
            assert tag in block, block
        assert before in workload_ids(cli(conf, env, "workload-list"))

        later = engine.run("kel-later")
        poll(lambda: later in workload_ids(cli(conf, env, "workload-list")), 10, "a container started later")

        engine.stop(before, timeout=1)
        poll(lambda: before not in workload_ids(cli(conf, env, "workload-list")), 10, "the stopped container gone")
        assert later in workload_ids(cli(conf, env, "workload-list"))
    finally:
        try:
            assert r.stop() == 0, r.output()
        finally:
            engine.remove("kel-before")
            engine.remove("kel-later")


@side.case
@private
def test_engine_restart_under_the_agent(tmp_path, engine):
    first = engine.run("kel-r1")
    r, conf, env = start_agent(tmp_path, engine)
    try:
        poll(lambda: first in workload_ids(cli(conf, env, "workload-list")), 30, "the container listed")
        engine.restart()  # dockerd stops its containers on the way down
        assert engine.running_ids() == set()
        poll(lambda: workload_ids(cli(conf, env, "workload-list")) == engine.running_ids(), 40,
             "the store to match docker ps after the restart")
        second = engine.run("kel-r2")
        poll(lambda: workload_ids(cli(conf, env, "workload-list")) == {second}, 10, "a start after the restart")
    finally:
        assert r.stop() == 0, r.output()


@side.case
@private
def test_agent_started_before_the_engine(tmp_path, engine):
    running = engine.run("kel-early")
    engine.stop_engine()
    r, conf, env = start_agent(tmp_path, engine)
    try:
        time.sleep(0)  # the agent is up with no engine behind DOCKER_HOST
        engine.start()
        cid = engine.run("kel-early2")
        ids = poll(lambda: (lambda s: s if cid in s else None)(workload_ids(cli(conf, env, "workload-list"))), 75,
                   "the containers once the engine answers")
        assert running not in ids  # it died with the engine
    finally:
        assert r.stop() == 0, r.output()


@side.case
def test_provider_figures_match_inspect_and_the_cgroup_files(tmp_path, docker_engine):
    """The container provider's snapshot of a limited container (a test of the provider's package run against
    this engine)."""
    try:
        provider_figures_match_inspect_and_the_cgroup_files(docker_engine)
    finally:
        docker_engine.remove("kel-limited")


def provider_figures_match_inspect_and_the_cgroup_files(engine):
    binary = AGENT.parent.parent / "tests" / "kelvane_util_containers_providers_cgroups_test"
    if not binary.exists():
        pytest.skip(f"{binary} is not built")
    data = engine.root / "mnt"
    data.mkdir(exist_ok=True)
    cid = engine.run("kel-limited", extra=("--cpus", "1.5", "--memory", "64m", "-v", f"{data}:/data"))
    for b in (binary, binary.parent / "kelvane_util_containers_v2_metrics_docker_test",
              binary.parent / "kelvane_util_kubernetes_kubelet_test"):
        res = subprocess.run([str(b), "--gtest_filter=LiveEngineTest.*"], capture_output=True, text=True,
                             env=dict(engine.env(), KELVANE_TEST_DOCKER=cid, KELVANE_TEST_DOCKER_MOUNT=f"{data}:/data"),
                             timeout=60)
        assert res.returncode == 0 and "[  PASSED  ] 1 test" in res.stdout and "SKIPPED" not in res.stdout, \
            res.stdout


def diagnosis(out, name):
    """The verdict of one diagnosis in `agent diagnose` output."""
    m = re.search(r"=== Running " + re.escape(name) + r" diagnosis ===.*?===> (PASS|FAIL)", out, re.S)
    return m.group(1) if m else None


@side.case
@private
def test_diagnose_passes_and_fails_with_the_engine(tmp_path, engine):
    conf, _ = write_config(tmp_path, cloud_provider_metadata=[], cri_socket_path=str(engine.containerd_socket),
                           containerd_namespace="kel-diag")
    env = agent_env(tmp_path, engine)
    out = cli(conf, env, "diagnose")
    assert diagnosis(out, "Docker availability") == "PASS", out
    assert diagnosis(out, "Containerd availability") == "PASS", out
    engine.stop_engine()  # its containerd goes with it
    out = cli(conf, env, "diagnose")
    assert diagnosis(out, "Docker availability") == "FAIL", out
    assert diagnosis(out, "Containerd availability") == "FAIL", out


@side.case
def test_host_payload_names_the_engine_version(tmp_path, docker_engine):
    engine = docker_engine
    import sys
    sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "tools"))
    from receiver_client import Receiver
    with Receiver() as rx:
        conf, _ = write_config(tmp_path, cloud_provider_metadata=[], kel_url=rx.url,
                               enable_metadata_collection=True)
        r = Running(tmp_path, conf, env=agent_env(tmp_path, engine))
        try:
            doc = rx.wait_for_request(timeout=30, path="/intake/").json()
            version = engine.out("version", "--format", "{{.Server.Version}}")
            assert doc["container-meta"]["docker_version"] == version, doc.get("container-meta")
            assert doc["container-meta"]["docker_swarm"] == "inactive"
        finally:
            assert r.stop() == 0, r.output()


EXCLUSION_CHECK = '''
import containers
from kelvane_checks.base import AgentCheck

class CbExcluded(AgentCheck):
    def check(self, instance):
        for name, image in [("skipme", "kelbusy:1"), ("web", "kelbusy:1"), ("p", "kubernetes/pause")]:
            self.gauge("cb.excluded", 1 if containers.is_container_excluded(name, image) else 0,
                       ["name:" + name])
'''


def test_python_exclusion_follows_container_exclude(tmp_path):
    import json as _json
    checksd, confd = tmp_path / "checks.d", tmp_path / "conf.d"
    checksd.mkdir()
    confd.mkdir()
    (checksd / "cbexcluded.py").write_text(EXCLUSION_CHECK)
    (confd / "cbexcluded.yaml").write_text("init_config:\n\ninstances:\n  - {}\n")
    conf, _ = write_config(tmp_path, cloud_provider_metadata=[], additional_checksd=str(checksd),
                           confd_path=str(confd), container_exclude=["name:^skip"])
    res = subprocess.run([str(AGENT), "-c", str(conf), "check", "cbexcluded", "--json"], capture_output=True,
                         text=True, timeout=60, env=env_for(tmp_path))
    assert res.returncode == 0, res.stdout + res.stderr
    doc = _json.loads(res.stdout[res.stdout.index("=== JSON ===\n") + len("=== JSON ===\n"):])
    got = {m["tags"][0]: m["points"][0][1] for m in doc[0]["aggregator"]["metrics"] if m["metric"] == "cb.excluded"}
    assert got == {"name:skipme": 1, "name:web": 0, "name:p": 1}, got


def container_block(text, cid):
    """The verbose workload-list block of one container."""
    for block in text.split("=== Entity ")[1:]:
        if block.startswith("container ") and f" id: {cid} ===" in block.split("\n", 1)[0]:
            return block
    return None


def ctr_image_size(engine, ns, ref):
    """The SIZE column of `ctr images ls` in bytes."""
    units = {"B": 1, "KiB": 1024, "MiB": 1024 ** 2, "GiB": 1024 ** 3}
    for line in engine.ctr("images", "ls", namespace=ns).stdout.decode().splitlines():
        if line.startswith(ref + " "):
            m = re.search(r"\s([0-9.]+) (B|KiB|MiB|GiB)\s", line)
            return float(m.group(1)) * units[m.group(2)]
    raise AssertionError(f"{ref} not listed by ctr")


def check_client_against_ctr(engine, ns, cid):
    """The containerd client's figures against ctr and the cgroup files (a test of the client's package run
    against this daemon)."""
    binary = AGENT.parent.parent / "tests" / "kelvane_util_containerd_test"
    if not binary.exists():
        return
    size = ctr_image_size(engine, ns, "docker.io/library/kelbusy:1")
    env = dict(os.environ, KELVANE_TEST_CONTAINERD=f"{engine.containerd_socket},{ns},{cid},{int(size)}")
    res = subprocess.run([str(binary), "--gtest_filter=LiveDaemonTest.*"], capture_output=True, text=True, env=env,
                         timeout=60)
    assert res.returncode == 0 and "[  PASSED  ] 1 test" in res.stdout and "SKIPPED" not in res.stdout, res.stdout


@side.case
@private
def test_containerd_containers_reach_the_store(tmp_path, engine):
    # A namespace of this run's own: runc keeps its containers' state by
    # namespace in one folder for the whole machine (/run/containerd/runc).
    ns = f"{engine.namespace}x"
    save = engine.cli("save", "kelbusy:1").stdout
    engine.ctr("images", "import", "-", namespace=ns, input=save)
    engine.ctr("run", "-d", "--label", "team=z", "docker.io/library/kelbusy:1", "kc1", "sh", "-c",
               'trap "exit 0" TERM; sleep 100000 & wait', namespace=ns)
    r, conf, env = start_agent(tmp_path, engine, cri_socket_path=str(engine.containerd_socket),
                               containerd_namespace=ns)
    try:
        def block():
            return container_block(cli(conf, env, "workload-list", "-v"), "kc1")

        b = poll(lambda: (lambda x: x if x and "Running: true" in x else None)(block()), 30, "kc1 running")
        assert "sources(merged):[containerd]" in b and "Runtime: containerd" in b, b
        check_client_against_ctr(engine, ns, "kc1")
        engine.ctr("tasks", "kill", "kc1", namespace=ns)
        poll(lambda: (lambda x: x and "Running: false" in x)(block()), 10, "kc1 not running")
        engine.ctr("containers", "rm", "kc1", namespace=ns, check=False)
        engine.ctr("tasks", "rm", "kc1", namespace=ns, check=False)
        engine.ctr("containers", "rm", "kc1", namespace=ns, check=False)
        poll(lambda: block() is None, 10, "kc1 gone")
        out = cli(conf, env, "diagnose")
        assert diagnosis(out, "Containerd availability") == "PASS", out

        # containerd restarts (with its engine): the collector subscribes
        # again and sees what happens afterwards.
        engine.restart()
        engine.ctr("run", "-d", "docker.io/library/kelbusy:1", "kc2", "sh", "-c",
                   'trap "exit 0" TERM; sleep 100000 & wait', namespace=ns)
        poll(lambda: (lambda x: x and "Running: true" in x)(container_block(cli(conf, env, "workload-list", "-v"),
                                                                           "kc2")), 30, "kc2 after the restart")
        assert "containerd event stream broken" in r.output() or "containerd event stream broken" in \
            (tmp_path / "agent.log").read_text(errors="replace")
    finally:
        assert r.stop() == 0, r.output()
        for c in ("kc1", "kc2"):
            engine.ctr("tasks", "kill", "-s", "KILL", c, namespace=ns, check=False)
            engine.ctr("tasks", "rm", "-f", c, namespace=ns, check=False)
            engine.ctr("containers", "rm", c, namespace=ns, check=False)


def make_tls(d):
    """A CA, a server certificate for 127.0.0.1 and a client certificate, as DOCKER_CERT_PATH expects them."""
    def run(*args):
        subprocess.run(["openssl", *args], cwd=d, check=True, capture_output=True)
    run("req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "1", "-subj", "/CN=kel-test-ca",
        "-keyout", "ca-key.pem", "-out", "ca.pem")
    (d / "san.cnf").write_text("subjectAltName=IP:127.0.0.1\n")
    run("req", "-newkey", "rsa:2048", "-nodes", "-subj", "/CN=127.0.0.1", "-keyout", "server-key.pem",
        "-out", "server.csr")
    run("x509", "-req", "-in", "server.csr", "-CA", "ca.pem", "-CAkey", "ca-key.pem", "-CAcreateserial",
        "-days", "1", "-extfile", "san.cnf", "-out", "server-cert.pem")
    (d / "client.cnf").write_text("extendedKeyUsage=clientAuth\n")
    run("req", "-newkey", "rsa:2048", "-nodes", "-subj", "/CN=client", "-keyout", "key.pem", "-out", "client.csr")
    run("x509", "-req", "-in", "client.csr", "-CA", "ca.pem", "-CAkey", "ca-key.pem", "-CAcreateserial",
        "-days", "1", "-extfile", "client.cnf", "-out", "cert.pem")


@side.case
@private
def test_tcp_host_with_tls(tmp_path, engine):
    certs = tmp_path / "certs"
    certs.mkdir()
    make_tls(certs)
    from test_agent import free_port
    port = free_port()
    engine.restart(extra=("--host", f"tcp://127.0.0.1:{port}", "--tlsverify", "--tlscacert", str(certs / "ca.pem"),
                          "--tlscert", str(certs / "server-cert.pem"), "--tlskey", str(certs / "server-key.pem")))
    try:
        conf, _ = write_config(tmp_path, cloud_provider_metadata=[])
        env = env_for(tmp_path, DOCKER_HOST=f"tcp://127.0.0.1:{port}", DOCKER_CERT_PATH=str(certs),
                      DOCKER_TLS_VERIFY="1")
        out = cli(conf, env, "diagnose")
        assert diagnosis(out, "Docker availability") == "PASS", out
        # Another CA: the engine's certificate is refused.
        other = tmp_path / "other"
        other.mkdir()
        make_tls(other)
        for f in ("cert.pem", "key.pem"):
            (other / f).write_bytes((certs / f).read_bytes())
        out = cli(conf, dict(env, DOCKER_CERT_PATH=str(other)), "diagnose")
        assert diagnosis(out, "Docker availability") == "FAIL", out
        # Without DOCKER_TLS_VERIFY the engine's certificate is not checked.
        unverified = {k: v for k, v in env.items() if k != "DOCKER_TLS_VERIFY"}
        out = cli(conf, dict(unverified, DOCKER_CERT_PATH=str(other)), "diagnose")
        assert diagnosis(out, "Docker availability") == "PASS", out
    finally:
        engine.restart()
