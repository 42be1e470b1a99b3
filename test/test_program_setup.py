"""End-to-end tests of what the programs' shared set-up gives spanhub and
taskwatch as it gives the agent: secret handles of the configuration
resolved through a backend script in the test's folder (the key sent to
the local test receiver is the resolved one), the host name beside a
container engine stand-in on a Unix socket (DOCKER_KEL_AGENT set) and
beside the kubelet stand-in with a cluster name (the same name `agent
hostname` gives), spanhub's container tags from its workload collectors
(a proxied profile of a pod's container), and spanhub's workers sized by
KELVANE_MAXPROCS.
taskwatch's tagger collectors are pkg/setup's unit test: nothing in
taskwatch asks its tagger, and it detects them before the log is set up."""

import json
import re
import signal
import subprocess
import sys
from pathlib import Path

import pytest

sys.path.insert(0, str(Path(__file__).resolve().parent))

from receiver_client import Receiver, poll  # noqa: E402
from engine_standin import EngineStandin  # noqa: E402
from ports import free_port  # noqa: E402
from programs import stop_program  # noqa: E402
from test_agent import AGENT, short_socket_path  # noqa: E402
import test_spanhub as sh  # noqa: E402
import test_taskwatch as tw  # noqa: E402

pytestmark = pytest.mark.skipif(not (sh.SPANHUB.exists() and tw.TASKWATCH.exists() and AGENT.exists()),
                                reason="spanhub, taskwatch and agent are not all built")

API_KEY = "0123456789abcdef0123456789abcdef"
RESOLVED_KEY = "fedcba9876543210fedcba9876543210"

BACKEND = """#!/usr/bin/python3
import json, sys
asked = json.load(sys.stdin)["secrets"]
known = {"key42": "%s"}
print(json.dumps({h: {"value": known[h], "error": None} if h in known else {"value": None, "error": "unknown"}
                  for h in asked}))
""" % RESOLVED_KEY


# ---- The programs, as the tests run them -----------------------------------

def env_for(tmp_path, **extra):
    env = tw.env_for(tmp_path)  # taskwatch's: its registry and service folders; spanhub takes them too
    env.update(extra)
    return env


def write_config(tmp_path, settings):
    """kelvane.yaml (JSON values are YAML) in the test's folder."""
    path = tmp_path / "kelvane.yaml"
    path.write_text("".join(f"{k}: {json.dumps(v)}\n" for k, v in settings.items()))
    return path


def base_settings(tmp_path, rx, **extra):
    settings = {
        "api_key": API_KEY,
        "cloud_provider_metadata": [],
        "log_file": str(tmp_path / "agent.log"),
        "kel_url": rx.url,
        "apm_config": {"enabled": True, "receiver_port": free_port(), "apm_kel_url": rx.url,
                       "log_file": str(tmp_path / "spanhub.log")},
        "process_config": {"enabled": "true", "expvar_port": tw.status_port(tmp_path),
                           "log_file": str(tmp_path / "taskwatch.log")},
    }
    settings.update(extra)
    return settings


class Program:
    """spanhub or taskwatch in the foreground, its output in a file."""

    def __init__(self, name, tmp_path, conf, env):
        self.name = name
        self.out_path = tmp_path / f"{name}.out"
        self.out = open(self.out_path, "w")
        args = {"spanhub": [str(sh.SPANHUB), "-config", str(conf), "-foreground"],
                "taskwatch": [str(tw.TASKWATCH), "-config", str(conf)]}[name]
        self.proc = subprocess.Popen(args, stdout=self.out, stderr=subprocess.STDOUT, env=env)
        self.log_path = tmp_path / f"{name}.log"

    def text(self):
        out = self.out_path.read_text(errors="replace")
        return out + (self.log_path.read_text(errors="replace") if self.log_path.exists() else "")

    def alive(self):
        if self.proc.poll() is not None:
            raise AssertionError(f"{self.name} exited with {self.proc.returncode}: {self.text()}")
        return True

    def stop(self):
        try:
            return stop_program(self.proc, signal.SIGTERM, 30, self.name)
        finally:
            self.out.close()


@pytest.fixture
def started():
    programs = []

    def start(name, tmp_path, conf, env):
        p = Program(name, tmp_path, conf, env)
        programs.append(p)
        return p

    yield start
    for p in programs:
        if p.proc.poll() is None:
            p.proc.kill()
            p.proc.wait()
        p.out.close()


def host_name_of(program, p, rx, timeout=60):
    """The host name the program runs under: spanhub's start line, or the
    Kel-Hostname of taskwatch's poll of the intake."""
    if program == "spanhub":
        def said():
            p.alive()
            m = re.search(r"Spanhub running on host (\S*)\n", p.text())
            return m and m.group(1)
        return poll(said, timeout, "spanhub's host name line")

    def polled():
        p.alive()
        got = [r for r in rx.requests(path_prefix="/features") if r.method == "GET"]
        return got and got[0].header("Kel-Hostname")
    return poll(polled, timeout, "taskwatch's poll of the intake")


def key_sent_by(program, p, rx, port, timeout=60):
    """The API key of the program's first post to the intake (spanhub's
    intake on `port` takes a trace for it)."""
    if program == "spanhub":
        def traced():
            p.alive()
            try:
                return sh.post(port, "/v0.4/traces", sh.msgpack.packb(sh.TWO_TRACES),
                               headers={"X-Kelvane-Trace-Count": "2"})[0] == 200
            except OSError:
                return False
        poll(traced, timeout, "spanhub's intake")
        poll(lambda: p.alive() and rx.requests(path="/api/v0.2/traces"), timeout, "spanhub's trace post")
        return rx.requests(path="/api/v0.2/traces")[0].header("kel-api-key")

    def polled():
        p.alive()
        return [r for r in rx.requests(path_prefix="/features") if r.method == "GET"]
    return poll(polled, timeout, "taskwatch's poll of the intake")[0].header("Kel-Api-Key")


# ---- Secrets ---------------------------------------------------------------

@pytest.mark.parametrize("program", ["spanhub", "taskwatch"])
def test_a_secret_backend_resolves_the_key_the_program_sends(tmp_path, started, program):
    backend = tmp_path / "backend.py"
    backend.write_text(BACKEND)
    backend.chmod(0o700)
    with Receiver() as rx:
        settings = base_settings(tmp_path, rx, api_key="ENC[key42]", secret_backend_command=str(backend))
        conf = write_config(tmp_path, settings)
        p = started(program, tmp_path, conf, env_for(tmp_path))
        assert key_sent_by(program, p, rx, settings["apm_config"]["receiver_port"]) == RESOLVED_KEY
        assert "ENC[key42]" not in json.dumps([r["headers"] for r in rx.requests()])


# ---- The host name beside a container engine and a kubelet ------------------

def agent_hostname(tmp_path, conf, env):
    r = subprocess.run([str(AGENT), "-c", str(conf), "hostname"], capture_output=True, text=True, timeout=60,
                       env=env)
    assert r.returncode == 0, r.stdout + r.stderr
    return r.stdout.strip().splitlines()[-1]


@pytest.mark.parametrize("program", ["spanhub", "taskwatch"])
def test_beside_an_engine_the_host_name_is_the_agents(tmp_path, started, program):
    sock = short_socket_path("engine.sock")
    engine = EngineStandin(sock, {"Name": "bar-engine"})
    try:
        with Receiver() as rx:
            conf = write_config(tmp_path, base_settings(tmp_path, rx))
            env = env_for(tmp_path, DOCKER_KEL_AGENT="true", DOCKER_HOST=f"unix://{sock}")
            assert agent_hostname(tmp_path, conf, env) == "bar-engine"
            p = started(program, tmp_path, conf, env)
            assert host_name_of(program, p, rx) == "bar-engine"
    finally:
        engine.close()


@pytest.mark.parametrize("program", ["spanhub", "taskwatch"])
def test_beside_a_kubelet_the_host_name_takes_the_cluster_name(tmp_path, started, program):
    from kubelet_standin import KubeletStandin
    from test_kubelet import TOKEN, closed_port, kube_settings, node_fixture
    standin = KubeletStandin(tmp_path / "kubelet", token=TOKEN)
    try:
        standin.write_pods(node_fixture())
        with Receiver() as rx:
            settings = base_settings(tmp_path, rx, **kube_settings(tmp_path, standin, http_port=closed_port(),
                                                                   cluster_name="prod_east"))
            conf = write_config(tmp_path, settings)
            env = env_for(tmp_path, KUBERNETES="yes", DOCKER_KEL_AGENT="true")
            want = agent_hostname(tmp_path, conf, env)
            assert want.endswith("-prod-east"), want
            p = started(program, tmp_path, conf, env)
            assert host_name_of(program, p, rx) == want
    finally:
        standin.close()


# ---- spanhub's processor limit -----------------------------------------------

def test_kelvane_maxprocs_sets_spanhubs_workers(tmp_path, started):
    with Receiver() as rx:
        conf = write_config(tmp_path, base_settings(tmp_path, rx))
        p = started("spanhub", tmp_path, conf, env_for(tmp_path, KELVANE_MAXPROCS="2"))
        host_name_of("spanhub", p, rx)  # the pipeline runs: its workers have started

        def workers():
            p.alive()
            names = []
            for comm in Path(f"/proc/{p.proc.pid}/task").glob("*/comm"):
                try:
                    names.append(comm.read_text().strip())
                except OSError:
                    pass  # a thread that just ended
            return names.count("spanhub-worker") or None
        assert poll(workers, 30, "spanhub's workers") == 2
        assert "runtime: final processor limit: 2" in p.text()


# ---- spanhub's container tags --------------------------------------------------

def test_a_profile_from_a_pods_container_gets_its_tags_beside_a_kubelet(tmp_path, started):
    """spanhub's local tagger, filled by the workload store's kubelet
    collector: a profile naming a container of the node's pods goes to the
    intake with that container's tags."""
    from kubelet_standin import KubeletStandin
    from test_kubelet import TOKEN, WEB_ID, closed_port, kube_settings, node_fixture
    standin = KubeletStandin(tmp_path / "kubelet", token=TOKEN)
    try:
        standin.write_pods(node_fixture())
        with Receiver() as rx:
            rx.set_script([{"path": "/api/v2/profile", "status": 202}])
            settings = base_settings(tmp_path, rx, hostname="barhost",
                                     **kube_settings(tmp_path, standin, http_port=closed_port()))
            settings["apm_config"]["profiling_zr_url"] = f"{rx.url}/api/v2/profile"
            port = settings["apm_config"]["receiver_port"]
            conf = write_config(tmp_path, settings)
            p = started("spanhub", tmp_path, conf, env_for(tmp_path, KUBERNETES="yes"))
            host_name_of("spanhub", p, rx)

            def tagged():
                p.alive()
                since = len(rx.requests())
                try:
                    sh.post(port, "/profiling/v1/input", b"profile", content_type="application/octet-stream",
                            headers={"Zephrel-Container-ID": WEB_ID})
                except OSError:
                    return None
                got = rx.requests(since=since, path="/api/v2/profile")
                tags = got[0].header("X-Kelvane-Container-Tags", "") if got else ""
                return tags if "pod_name:web-5d6f7-x2k9p" in tags else None
            tags = poll(tagged, 60, "the container's tags on a proxied profile")
            assert "kube_namespace:shop" in tags.split(","), tags
    finally:
        standin.close()
