"""End-to-end tests of container discovery and container logs in `agent run`
against a private Docker engine: a container labelled with check templates
gets its checks with its tags (and loses them at removal, gets new tags at
a rename), and its stdout reaches the logs intake with the container's tags,
from its json-file log or from the engine's stream, in the order
`docker logs -t` gives, also across an agent restart and a `docker restart`.

The cases wait on the agent (its flushes, the logs' batches, discovery),
not the CPU: they run side by side (test/side_by_side.py), each with
containers of its own names, removed at its end, on the session's engine;
a case that stops its engine, counts every source of its agent or needs an
engine that answers at once has a private engine of its own."""

import contextlib
import json
import re
import signal
import subprocess
import sys
from pathlib import Path

import pytest

sys.path.insert(0, str(Path(__file__).resolve().parent))

from docker_engine import docker_engine, poll, private_engine  # noqa: E402,F401
from side_by_side import SideBySide  # noqa: E402
from test_agent import AGENT, Running, env_for, write_config  # noqa: E402
from receiver_client import Receiver  # noqa: E402

pytestmark = pytest.mark.skipif(not AGENT.exists(), reason=f"{AGENT} is not built")

ANSI = re.compile(r"\x1b\[[0-9;]*m")

KELAD = ("from kelvane_checks.base import AgentCheck\n\n"
         "class Kelad(AgentCheck):\n"
         "    def check(self, instance):\n"
         "        tags = list(instance.get('tags', [])) + ['target:' + instance.get('target', ''),\n"
         "                                                 'addr:' + instance.get('addr', '')]\n"
         "        self.gauge('kelad.up', 1, tags=tags)\n")

AD_LABELS = {
    "com.kelvane.ad.check_names": '["kelad"]',
    "com.kelvane.ad.init_configs": "[{}]",
    "com.kelvane.ad.instances": '[{"target":"%%hostname%%","addr":"%%host%%","min_collection_interval":5}]',
    "com.kelvane.ad.logs": '[{"source":"kelbar","service":"kelsvc"}]',
}

# Twenty numbered lines, then a line every half second.
WRITER = 'i=0; while [ $i -lt 20 ]; do echo seq=$i; i=$((i+1)); done; while true; do echo seq=$i; i=$((i+1)); sleep 0.5; done'


side = SideBySide("docker_engine", workers=8)


@contextlib.contextmanager
def removed_at_end(engine, *names):
    """The case's containers (by name) go at its end, whatever it did."""
    try:
        yield
    finally:
        if engine.alive():
            for name in names:
                engine.remove(name)


def cli(conf, env, *args):
    res = subprocess.run([str(AGENT), "-n", "-c", str(conf), *args], capture_output=True, text=True, timeout=60,
                         env=env)
    return ANSI.sub("", res.stdout + res.stderr)


def series(rx, name):
    return [s for req in rx.requests(path="/api/v1/series") for s in req.json()["series"] if s["metric"] == name]


def logs_posted(rx):
    out = []
    for req in rx.requests(path="/api/v2/logs"):
        if req.body:
            out.extend(json.loads(req.body))
    return out


def container_lines(rx, cid):
    return [m for m in logs_posted(rx) if f"container_id:{cid}" in m.get("zrtags", "").split(",")]


def docker_lines(engine, cid):
    """What `docker logs -t` gives: the container's lines in order."""
    out = engine.cli("logs", "-t", cid).stdout.decode()
    return [line.split(" ", 1)[1] for line in out.splitlines() if " " in line]


def start_agent(tmp_path, engine, rx, name="run", confd=None, **logs_config):
    checksd = tmp_path / "checks.d"
    checksd.mkdir(exist_ok=True)
    (checksd / "kelad.py").write_text(KELAD)
    confd = confd or tmp_path / "conf.d"
    confd.mkdir(exist_ok=True)
    run = tmp_path / "logsrun"
    run.mkdir(exist_ok=True)
    conf, _ = write_config(tmp_path, kel_url=rx.url, additional_checksd=str(checksd), confd_path=str(confd),
                           checks_tag_cardinality="high", logs_enabled=True,
                           logs_config={"logs_zr_url": f"127.0.0.1:{rx.port}", "logs_no_ssl": True,
                                        "run_path": str(run), "docker_client_read_timeout": 3,
                                        # The tagger hears of a new container a moment after the
                                        # logs do: the first lines wait for its tags.
                                        "tagger_warmup_duration": 2, **logs_config})
    env = env_for(tmp_path, DOCKER_HOST=engine.host)
    r = Running(tmp_path, conf, env=env, name=name)
    r.wait_for_output("logs-agent started", timeout=40)
    return r, conf, env


def wait_for_lines(rx, engine, cid, count, timeout=40):
    def enough():
        got = [m["message"] for m in container_lines(rx, cid)]
        return got if len(got) >= count else None
    return poll(enough, timeout, f"{count} lines of the container")


def assert_in_order_once(rx, engine, cid):
    got = [m["message"] for m in container_lines(rx, cid)]
    want = docker_lines(engine, cid)
    assert got == want[:len(got)], (got[35:50], want[35:50], len(got), len(want))


@side.case
def test_labelled_container_checks_logs_rename_and_removal(tmp_path, docker_engine):
    engine = docker_engine
    with Receiver() as rx, removed_at_end(engine, "kel-ad", "kel-ad2"):
        r, conf, env = start_agent(tmp_path, engine, rx)
        try:
            cid = engine.run("kel-ad", labels=AD_LABELS, cmd=WRITER, extra=["--hostname", "kelbarhost"])

            def configured():
                out = cli(conf, env, "configcheck")
                return "=== kelad check ===" in out and f"Configuration source: container:docker://{cid}" in out
            poll(configured, 30, "the kelad check in configcheck")

            def tagged(name):
                for s in series(rx, "kelad.up"):
                    tags = set(s.get("tags", []))
                    # %%host%% of a container without networks is its host name.
                    if {"short_image:kelbusy", f"container_name:{name}", "target:kelbarhost",
                            "addr:kelbarhost"} <= tags:
                        return True
                return False
            poll(lambda: tagged("kel-ad"), 40, "kelad.up with the container's tags")

            wait_for_lines(rx, engine, cid, 25)
            msgs = container_lines(rx, cid)
            assert {m["service"] for m in msgs} == {"kelsvc"}, msgs[0]
            assert {m["zrsource"] for m in msgs} == {"kelbar"}, msgs[0]
            assert "container_name:kel-ad" in msgs[0]["zrtags"].split(","), msgs[0]
            assert_in_order_once(rx, engine, cid)

            # The check command finds the container's check through discovery.
            out = subprocess.run([str(AGENT), "-c", str(conf), "check", "kelad", "--discovery-timeout", "15"],
                                 capture_output=True, text=True, timeout=90, env=env)
            assert '"metric": "kelad.up"' in out.stdout, out.stdout[-3000:] + out.stderr[-3000:]
            assert f"Configuration Source: container:docker://{cid}" in out.stdout, out.stdout[-3000:]
            engine.cli("rename", "kel-ad", "kel-ad2")
            poll(lambda: tagged("kel-ad2"), 45, "kelad.up with the new container name")

            engine.remove(cid)
            poll(lambda: "=== kelad check ===" not in cli(conf, env, "configcheck"), 30, "the check gone")
            r.wait_for_output("Unscheduling check kelad:")

        finally:
            assert r.stop() == 0, r.output()[-4000:]


@pytest.mark.parametrize("mode", ["stream", "local-driver"])
@side.case
def test_stream_mode_resumes_across_agent_and_container_restarts(tmp_path, docker_engine, mode):
    engine = docker_engine
    with Receiver() as rx, removed_at_end(engine, f"kel-{mode}"):
        extra = ["--log-driver", "local"] if mode == "local-driver" else []
        settings = {"docker_container_use_file": False} if mode == "stream" else {}
        r, conf, env = start_agent(tmp_path, engine, rx, **settings)
        try:
            cid = engine.run(f"kel-{mode}", labels={"com.kelvane.ad.logs": '[{"service":"kelsvc"}]'}, cmd=WRITER,
                             extra=extra)
            wait_for_lines(rx, engine, cid, 22)
            assert_in_order_once(rx, engine, cid)
            assert "tailing from file" not in r.output().lower()
        finally:
            assert r.stop() == 0, r.output()[-4000:]
        before = len(container_lines(rx, cid))
        r, conf, env = start_agent(tmp_path, engine, rx, name="again", **settings)
        try:
            wait_for_lines(rx, engine, cid, before + 4)
            assert_in_order_once(rx, engine, cid)
            engine.cli("restart", "-t", "1", cid)
            n = len(docker_lines(engine, cid))
            wait_for_lines(rx, engine, cid, n + 2)
            assert_in_order_once(rx, engine, cid)
        finally:
            assert r.stop() == 0, r.output()[-4000:]


@side.case
def test_confd_docker_source_and_collect_all(tmp_path, docker_engine):
    with removed_at_end(docker_engine, "kel-plain", "kel-all"):
        confd_docker_source_and_collect_all(tmp_path, docker_engine)


def confd_docker_source_and_collect_all(tmp_path, engine):
    confd = tmp_path / "conf.d"
    (confd / "busy.d").mkdir(parents=True)
    (confd / "busy.d" / "conf.yaml").write_text("logs:\n  - type: docker\n    image: kelbusy\n    service: confsvc\n")
    with Receiver() as rx:
        r, conf, env = start_agent(tmp_path, engine, rx, confd=confd)
        try:
            cid = engine.run("kel-plain", cmd=WRITER)
            wait_for_lines(rx, engine, cid, 21)
            assert {m["service"] for m in container_lines(rx, cid)} == {"confsvc"}
            assert_in_order_once(rx, engine, cid)
        finally:
            assert r.stop() == 0, r.output()[-4000:]
    with Receiver() as rx:
        r, conf, env = start_agent(tmp_path / "all" if (tmp_path / "all").mkdir() is None else tmp_path, engine, rx,
                                   container_collect_all=True)
        try:
            cid = engine.run("kel-all", cmd=WRITER)
            wait_for_lines(rx, engine, cid, 21)
            assert_in_order_once(rx, engine, cid)
        finally:
            assert r.stop() == 0, r.output()[-4000:]


@side.case
def test_engine_that_comes_up_after_the_agent(tmp_path):
    with private_engine() as engine:
        engine_that_comes_up_after_the_agent(tmp_path, engine)


def engine_that_comes_up_after_the_agent(tmp_path, engine):
    engine.stop_engine()
    with Receiver() as rx:
        r, conf, env = start_agent(tmp_path, engine, rx, container_collect_all=True)
        try:
            engine.start()
            cid = engine.run("kel-late", cmd=WRITER)
            wait_for_lines(rx, engine, cid, 21, timeout=75)
            assert_in_order_once(rx, engine, cid)
        finally:
            assert r.stop() == 0, r.output()[-4000:]



def logs_status(conf, env):
    """The Logs Agent section of `agent status`."""
    out = cli(conf, env, "status")
    start = out.find("Logs Agent\n==========")
    end = out.find("=========\nAPM Agent", start)
    return out[start:end] if start >= 0 else out


@pytest.mark.parametrize("mode", ["file", "stream"])
@side.case
def test_status_shows_a_labelled_container(tmp_path, mode):
    # The status shows every source of the agent: an engine with no one else's containers.
    with private_engine() as engine:
        status_shows_a_labelled_container(tmp_path, engine, mode)


def status_shows_a_labelled_container(tmp_path, engine, mode):
    with Receiver() as rx:
        r, conf, env = start_agent(tmp_path, engine, rx, docker_container_use_file=mode == "file")
        try:
            cid = engine.run(f"kel-st-{mode}", labels=AD_LABELS, cmd=WRITER)
            wait_for_lines(rx, engine, cid, 21)
            created = json.loads(engine.cli("inspect", cid).stdout)[0]["Created"]
            info = f"Container Info: Container ID: {cid[:12]}, Image: kelbusy, Created: {created}, "
            if mode == "file":
                path = f"{engine.root}/data/containers/{cid}/{cid}-json.log"
                want = ["  docker\n  ------\n    - Type: file\n", f"      Identifier: {cid}\n",
                        f"      Path: {path}\n", "      Status: OK\n", f"      Inputs:\n        {path}\n",
                        f"      {info}Tailing from file: {path}\n"]
            else:
                want = ["  docker\n  ------\n    - Type: docker\n      Status: OK\n",
                        f"      Inputs:\n        {cid}\n", f"      {info}Tailing from the Docker socket\n"]

            def shown():
                out = logs_status(conf, env)
                return out if all(w in out for w in want) and "BytesRead: 0\n" not in out else None
            out = poll(shown, 20, "the container in the status")
            # The labelled source shows once: in file mode its file source stands in its place.
            assert out.count("    - Type: ") == 1, out
            engine.remove(cid)
            poll(lambda: "Container Info" not in logs_status(conf, env), 30, "the container gone from the status")
        finally:
            assert r.stop() == 0, r.output()[-4000:]


@side.case
def test_pod_annotation_declares_a_containers_logs(tmp_path):
    # The kubelet listener's first pods are tailed from their end where the
    # agent falls back on the engine's stream (when the engine takes over a
    # second to tell its data folder): an engine no other case keeps busy.
    with private_engine() as engine:
        pod_annotation_declares_a_containers_logs(tmp_path, engine)


def pod_annotation_declares_a_containers_logs(tmp_path, engine):
    """A Docker container of a pod whose annotation "ad.kelvane.com/<name>.logs"
    declares its logs (read through the kubelet) is collected with that
    declaration, and the collect-all source, there from the start, leaves
    it alone: each line once, with the annotation's service and source."""
    from docker_engine import IMAGE, TEST_LABEL
    from kubelet_standin import KubeletStandin, pod

    standin = KubeletStandin(tmp_path / "kubelet", token="s3cr3t")
    try:
        # Created first, so that the kubelet lists the pod's container before it runs.
        cid = engine.out("create", "--network", "none", "--name", "kel-pod", "--label", f"{TEST_LABEL}=1", IMAGE,
                         "sh", "-c", f'trap "exit 0" TERM; {WRITER} & wait')
        standin.write_pods([pod("web-5d6f7-x2k9p", "shop", "uid-1", [("web", f"docker://{cid}", "kelbusy:1")],
                                annotations={"ad.kelvane.com/web.logs":
                                             '[{"source":"webapp","service":"shop-web"}]'})])
        token = tmp_path / "token"
        token.write_text("s3cr3t\n")
        run = tmp_path / "logsrun"
        run.mkdir()
        with Receiver() as rx:
            conf, _ = write_config(tmp_path, kel_url=rx.url, logs_enabled=True,
                                   kubernetes_kubelet_host="127.0.0.1", kubernetes_https_kubelet_port=standin.https_port,
                                   kubernetes_http_kubelet_port=0, kubelet_client_ca=standin.ca,
                                   kubelet_auth_token_path=str(token), kubelet_cache_pods_duration=1,
                                   logs_config={"logs_zr_url": f"127.0.0.1:{rx.port}", "logs_no_ssl": True,
                                                "run_path": str(run), "docker_client_read_timeout": 3,
                                                "container_collect_all": True})
            env = env_for(tmp_path, DOCKER_HOST=engine.host, KUBERNETES="yes")
            r = Running(tmp_path, conf, env=env, name="pod")
            try:
                r.wait_for_output("logs-agent started", timeout=40)
                engine.cli("start", cid)
                wait_for_lines(rx, engine, cid, 22)
                msgs = container_lines(rx, cid)
                assert {(m["service"], m["zrsource"]) for m in msgs} == {("shop-web", "webapp")}, msgs[0]
                assert_in_order_once(rx, engine, cid)
            finally:
                assert r.stop() == 0, r.output()[-4000:]
    finally:
        standin.close()


@side.case
def test_pod_of_the_docker_runtime_is_collected_once(tmp_path):
    """A node with the Docker runtime: the kubelet lists the pod of a Docker
    container and /var/log/pods links the container's file, as the kubelet
    lays it out. With `container_collect_all`, the container launcher runs
    one candidate (Docker, first by default), so each line arrives once."""
    from kubelet_standin import KubeletStandin, pod
    from test_kubelet import end_run, run_in_pod_log_namespace, unshare_works
    from docker_engine import IMAGE, TEST_LABEL
    if not unshare_works():
        pytest.skip("no mount namespace here")
    uid = "0d5e2c1a-2222-4c8e-9d53-000000000002"
    with private_engine() as engine:
        standin = KubeletStandin(tmp_path / "kubelet", token="s3cr3t")
        try:
            cid = engine.out("create", "--network", "none", "--name", "kel-podonce", "--label", f"{TEST_LABEL}=1",
                             IMAGE, "sh", "-c", f'trap "exit 0" TERM; {WRITER} & wait')
            standin.write_pods([pod("web-5d6f7-x2k9p", "shop", uid, [("web", f"docker://{cid}", "kelbusy:1")])])
            container_dir = tmp_path / "pods" / f"shop_web-5d6f7-x2k9p_{uid}" / "web"
            container_dir.mkdir(parents=True)
            # The link points into the engine's containers folder, seen at
            # /var/log/containers (a container log folder) by the agent.
            (container_dir / "0.log").symlink_to(f"/var/log/containers/{cid}/{cid}-json.log")
            token = tmp_path / "token"
            token.write_text("s3cr3t\n")
            run = tmp_path / "logsrun"
            run.mkdir()
            with Receiver() as rx:
                conf, _ = write_config(tmp_path, kel_url=rx.url, logs_enabled=True,
                                       kubernetes_kubelet_host="127.0.0.1",
                                       kubernetes_https_kubelet_port=standin.https_port,
                                       kubernetes_http_kubelet_port=0, kubelet_client_ca=standin.ca,
                                       kubelet_auth_token_path=str(token), kubelet_cache_pods_duration=1,
                                       logs_config={"logs_zr_url": f"127.0.0.1:{rx.port}", "logs_no_ssl": True,
                                                    "run_path": str(run), "docker_client_read_timeout": 3,
                                                    "container_collect_all": True, "file_scan_period": 1})
                env = env_for(tmp_path, DOCKER_HOST=engine.host, KUBERNETES="yes")
                proc, out = run_in_pod_log_namespace(tmp_path, conf, tmp_path / "pods", env=env,
                                                     log_folders=[(engine.root / "data" / "containers",
                                                                   "containers")])
                try:
                    output = lambda: (tmp_path / "run.out").read_text()  # noqa: E731
                    poll(lambda: "logs-agent started" in output(), 40, "the logs agent")
                    engine.cli("start", cid)
                    wait_for_lines(rx, engine, cid, 22)
                    poll(lambda: "Docker launcher is available" in output(), 20, "the Docker candidate")
                    # Seconds later, over several scans of the files: a second
                    # reader of the pod's file would have sent its lines again.
                    wait_for_lines(rx, engine, cid, 34)
                    assert_in_order_once(rx, engine, cid)
                    assert "Starting Kubernetes launcher" not in output()
                    assert proc.poll() is None, output()[-4000:]
                finally:
                    end_run(proc, out)
        finally:
            standin.close()
