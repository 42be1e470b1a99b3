"""End-to-end tests of what the status page and the metadata payloads of
`agent run` take from the agent's other parts: the HTTP layer's proxy
warnings (the status page and the host payload's "proxy-behavior-changed",
through tinyproxy), the autodiscovery engine's configuration errors and the
cluster name beside the kubelet stand-in, the engine's swarm role beside an
engine stand-in on a Unix socket, the configuration and Java fetcher errors
of the agent-checks payload, and the start's own check that every source
was installed. The agent talks to the local test receiver on loopback."""

import json
import re
import sys
from pathlib import Path

import pytest

sys.path.insert(0, str(Path(__file__).resolve().parent))

from receiver_client import Receiver, poll  # noqa: E402
from engine_standin import EngineStandin  # noqa: E402
from test_agent import AGENT, Running, agent, env_for, short_socket_path, write_config  # noqa: E402

pytestmark = pytest.mark.skipif(not AGENT.exists(), reason=f"{AGENT} is not built")

ANSI = re.compile(r"\x1b\[[0-9;]*m")


@pytest.fixture
def running(tmp_path):
    started = []

    def start(conf, env=None):
        r = Running(tmp_path, conf, env=env or env_for(tmp_path))
        started.append(r)
        return r

    yield start
    for r in started:
        r.kill()


def status_text(tmp_path, conf, env):
    r = agent(tmp_path, "-c", str(conf), "-n", "status", env=env)
    return ANSI.sub("", r.stdout) if r.returncode == 0 else ""


def payloads(rx, key):
    """The JSON bodies posted to "/intake/" that hold `key`."""
    out = []
    for req in rx.requests(path="/intake/"):
        try:
            doc = req.json()
        except ValueError:
            continue
        if isinstance(doc, dict) and key in doc:
            out.append(doc)
    return out


def first_payload(rx, key, timeout):
    return poll(lambda: (payloads(rx, key) or [None])[0], timeout, f"a payload with {key!r}")


def test_a_started_agent_leaves_no_source_unset(tmp_path, running):
    conf, _ = write_config(tmp_path)
    r = running(conf)
    log = tmp_path / "agent.log"
    want = "Every source of the status record and the metadata payloads is installed"
    poll(lambda: log.exists() and want in log.read_text(), 60, want)
    assert "Sources left unset" not in log.read_text()
    assert r.stop() == 0



def test_a_proxy_the_new_no_proxy_rules_drop_shows_in_status_and_the_host_payload(tmp_path, running, tinyproxy):
    """The receiver is on loopback, which non-exact `no_proxy` matching never
    proxies (and "127.0.0.0/8" names): the agent's requests to it go through
    the proxy today and would not with `no_proxy_nonexact_match`."""
    from test_flare import flare, flare_script, prepare, read_zip
    with Receiver(script=flare_script()) as rx:
        proxy = f"http://127.0.0.1:{tinyproxy.port}"
        conf, _, out, env = prepare(tmp_path, rx, enable_metadata_collection=True,
                                    proxy={"http": proxy, "https": proxy, "no_proxy": ["127.0.0.0/8"]})
        running(conf, env)
        poll(lambda: rx.requests(path="/intake/"), 60, "the host payload")
        assert "tinyproxy" in (rx.requests(path="/intake/")[0].header("Via") or "")
        origin = f"http://127.0.0.1:{rx.port}"

        def warned():
            text = status_text(tmp_path, conf, env)
            return text if "Transport Proxy Warnings" in text else None
        text = poll(warned, 60, "the proxy warnings on the status page")
        block = text[text.index("Transport Proxy Warnings"):]
        assert ("The requests to the following hosts use a proxy - but will ignore the proxy in future Agent "
                "versions based on the no_proxy setting.") in block, block
        assert f"\n      {origin}\n" in block, block
        assert "did not use a proxy" not in block and "behavior will change" not in block, block

        r = agent(tmp_path, "-c", str(conf), "-n", "status", "--json", env=env)
        record = json.loads(r.stdout)
        assert record["TransportWarnings"] is True
        assert record["NoProxyIgnoredWarningMap"] == {origin: True}, record["NoProxyIgnoredWarningMap"]

        # The flare builds the host payload afresh in the running agent.
        def made():
            p = flare(conf, env, "--send", "-e", "me@example.com", "77")
            return p if "Asking the agent" in p.stdout and "unable to make" not in p.stdout else None
        p = poll(made, 60, "a flare from the running agent")
        path = Path([line for line in p.stdout.splitlines() if line.endswith(" is going to be uploaded to Zephrel")][0]
                    .split(" is going")[0])
        doc = json.loads(read_zip(path)["e2e-host/metadata_v5.json"])
        assert doc["proxy-info"] == {"no-proxy-nonexact-match": False, "proxy-behavior-changed": True}, doc


# ---- Kubernetes: the cluster name and the pods' configuration errors --------

def test_kubelet_cluster_name_and_annotation_errors(tmp_path, running):
    """Beside the kubelet stand-in, in the agent's container: the host
    payload names the cluster (in its RFC 1123 form, with the name as
    given) and tags the host with it, and the status page's autodiscovery
    section lists the pod whose annotations name no container of it."""
    from kubelet_standin import KubeletStandin
    from test_kubelet import TOKEN, closed_port, kube_settings, node_fixture
    standin = KubeletStandin(tmp_path / "kubelet", token=TOKEN)
    try:
        with Receiver() as rx:
            standin.write_pods(node_fixture())
            settings = kube_settings(tmp_path, standin, http_port=closed_port(), kubelet_cache_pods_duration=1,
                                     kel_url=rx.url, enable_metadata_collection=True, cluster_name="prod_east")
            conf, _ = write_config(tmp_path, **settings)
            env = env_for(tmp_path, KUBERNETES="yes", DOCKER_KEL_AGENT="true")
            running(conf, env)

            host = first_payload(rx, "systemStats", 90)
            assert host["meta"].get("cluster-name") == "prod-east (original name: prod_east)", host["meta"]
            tags = host["host-tags"]["system"]
            assert "kube_cluster_name:prod_east" in tags and "cluster_name:prod_east" in tags, tags

            def listed():
                text = status_text(tmp_path, conf, env)
                return text if "shop/web-5d6f7-x2k9p" in text else None
            text = poll(listed, 60, "the pod's annotation error on the status page")
            block = text[text.index("Configuration Errors"):]
            assert "\n    shop/web-5d6f7-x2k9p\n" in block, block
            assert ("\n        annotation ad.kelvane.com/db.check_names is invalid: db doesn't match a container "
                    "identifier [web]\n") in block, block
    finally:
        standin.close()


# ---- A container engine in swarm mode ----------------------------------------

@pytest.mark.parametrize("manager,role", [(True, "manager"), (False, "worker")])
def test_a_swarm_node_tags_the_host_with_its_role(tmp_path, running, manager, role):
    sock = short_socket_path("engine.sock")
    engine = EngineStandin(sock, {"Name": "swarm-node", "Swarm": {"NodeID": "n1", "LocalNodeState": "active", "ControlAvailable": manager}})
    try:
        with Receiver() as rx:
            conf, _ = write_config(tmp_path, kel_url=rx.url, enable_metadata_collection=True)
            running(conf, env_for(tmp_path, DOCKER_HOST=f"unix://{sock}"))
            host = first_payload(rx, "systemStats", 60)
            tags = host["host-tags"]["system"]
            assert f"docker_swarm_node_role:{role}" in tags, tags
            assert host["container-meta"]["docker_swarm"] == "active", host.get("container-meta")
    finally:
        engine.close()


# ---- The agent-checks payload -------------------------------------------------

def test_agent_checks_payload_names_a_broken_file_and_the_java_fetcher(tmp_path, running):
    """A configuration file that does not parse and a Java fetcher whose
    program does not exist each give an "initialization" entry."""
    from test_jmx import lay_out
    with Receiver() as rx:
        conf, _, env, _ = lay_out(tmp_path, "", kel_url=rx.url, java=str(tmp_path / "no-such-java"))
        (conf / "conf.d" / "broken.yaml").write_text("instances: [\n")
        with open(conf / "kelvane.yaml", "a") as f:
            f.write("enable_metadata_collection: true\n")
            f.write(f"metadata_providers: {json.dumps([{'name': 'agent_checks', 'interval': 2}])}\n")
        running(conf, env)

        def both():
            for doc in payloads(rx, "agent_checks"):
                entries = {e[0]: e for e in doc["agent_checks"] or [] if len(e) == 5 and e[2] == "initialization"}
                if "broken" in entries and "jmx" in entries:
                    return entries
            return None
        entries = poll(both, 90, "the broken file and the Java fetcher in the agent-checks payload")
        assert entries["broken"][:4] == ["broken", "broken", "initialization", "ERROR"], entries["broken"]
        assert "yaml" in entries["broken"][4].lower(), entries["broken"]
        assert entries["jmx"][:4] == ["jmx", "jmx", "initialization", "ERROR"], entries["jmx"]
        assert entries["jmx"][4], entries["jmx"]
