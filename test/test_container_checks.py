"""End-to-end tests of the built-in container checks: `agent run` with the
docker, containerd and container checks in conf.d against a private Docker
engine and its containerd (a namespace of the test's own, containers run
with ctr), and the local test receiver. The figures are compared with what
`docker stats`, `docker inspect`, the CLI listings and the cgroup files say
at the same moment.

The two cases wait on the agent's check runs and flushes: they run side by
side (test/side_by_side.py), each on a private engine of its own, since one
compares the agent's figures with the whole engine (`docker ps`, images,
volumes) and the other stops its engine."""

import functools
import json
import os
import re
import threading
import time
import sys
from pathlib import Path

import pytest

from docker_engine import DockerEngine, poll, private_engine, require_engine  # noqa: F401
from side_by_side import SideBySide
from test_agent import AGENT, Running, agent, env_for, write_config

SOURCE = Path(__file__).resolve().parents[1]
sys.path.insert(0, str(SOURCE / "tools"))
from receiver_client import Receiver, received_service_checks  # noqa: E402

pytestmark = pytest.mark.skipif(not AGENT.exists(), reason=f"{AGENT} is not built")

NS = f"kelck-{os.getpid()}"
HOST = "barhost"


side = SideBySide(workers=2)


def private(case):
    """The case on an engine of its own; at its end the tasks of the test's
    containerd namespace are ended before the engine goes."""
    @functools.wraps(case)
    def run(tmp_path):
        require_engine()
        with private_engine() as engine:
            try:
                return case(tmp_path, engine)
            finally:
                if engine.alive():
                    for c in engine.ctr("containers", "ls", "-q", namespace=NS, check=False).stdout.decode().split():
                        engine.ctr("tasks", "kill", "-s", "KILL", c, namespace=NS, check=False)
                        engine.ctr("tasks", "delete", "-f", c, namespace=NS, check=False)
                        engine.ctr("containers", "delete", c, namespace=NS, check=False)
    del run.__wrapped__
    return run


def write_confd(confd, checks):
    for name, instance in checks.items():
        d = confd / f"{name}.d"
        d.mkdir(parents=True, exist_ok=True)
        (d / "conf.yaml").write_text("init_config:\n\ninstances:\n  - " + json.dumps(instance) + "\n")


def start_agent(tmp_path, engine, rx, docker_instance):
    confd = tmp_path / "conf.d"
    write_confd(confd, {
        "docker": docker_instance,
        "containerd": {"min_collection_interval": 5, "collect_events": True},
        "container": {"min_collection_interval": 5},
    })
    conf, _ = write_config(tmp_path, hostname=HOST, kel_url=rx.url, confd_path=str(confd),
                           cri_socket_path=str(engine.containerd_socket), containerd_namespace=NS,
                           cloud_provider_metadata=[], **{"enable_payloads.service_checks": True})
    return Running(tmp_path, conf, env=env_for(tmp_path, DOCKER_HOST=engine.host)), conf


def series(rx):
    """Every point received: (metric, value, tags), in arrival order."""
    out = []
    for req in rx.requests(path="/api/v1/series"):
        for s in req.json()["series"]:
            tags = list(s.get("tags") or [])
            if s.get("device"):
                tags.append("device:" + s["device"])
            for _, v in s["points"]:
                out.append((s["metric"], v, tags))
    return out


def intake_docs(rx):
    docs = []
    for req in rx.requests(path="/intake/"):
        try:
            docs.append(req.json())
        except ValueError:
            pass
    return docs


def events(rx, source):
    return [e for d in intake_docs(rx) if isinstance(d, dict) for e in ((d.get("events") or {}).get(source) or [])]


def components(rx):
    out = {}
    for d in intake_docs(rx):
        for topo in (d.get("topologies") or []) if isinstance(d, dict) else []:
            if topo.get("instance") == {"type": "container", "url": "agents"}:
                for c in topo["components"]:
                    out[c["externalId"]] = c
    return out


def last(points, metric, *tags):
    vals = [v for m, v, t in points if m == metric and all(x in t for x in tags)]
    return vals[-1] if vals else None


def checks_named(rx, name):
    return [c for c in received_service_checks(rx) if c["check"] == name]


def cgroup(controller, cid, name, prefix="docker"):
    return Path(f"/sys/fs/cgroup/{controller}/{prefix}/{cid}/{name}").read_text()


def memory_stat(cid, key, prefix="docker"):
    for line in cgroup("memory", cid, "memory.stat", prefix).splitlines():
        k, v = line.split()
        if k == key:
            return int(v)
    raise KeyError(key)


class CpuRecord:
    """The container's cgroup CPU counter read twice a second from its start,
    so that a figure of the agent's (a rate over its own interval, at a
    moment the test does not know) is matched against the container's rate
    over windows of about that length: on a loaded host a CPU-bound
    container's share moves from one second to the next."""

    def __init__(self, cid):
        self.cid, self.samples, self.stop = cid, [], threading.Event()
        self.thread = threading.Thread(target=self._run, name="cpu-record", daemon=True)
        self.thread.start()

    def _run(self):
        while not self.stop.is_set():
            try:
                self.samples.append((time.monotonic(), int(cgroup("cpuacct", self.cid, "cpuacct.usage"))))
            except (OSError, ValueError):
                pass
            self.stop.wait(0.5)

    def rates(self, shortest=3.0, longest=8.0):
        s = list(self.samples)
        return [(u1 - u0) / 1e9 / (t1 - t0) * 100 for i, (t0, u0) in enumerate(s) for t1, u1 in s[i + 1:]
                if shortest <= t1 - t0 <= longest]

    def close(self):
        self.stop.set()
        self.thread.join(timeout=5)


def run_ctr(engine, name, memory=None):
    args = ["run", "-d"]
    if memory:
        args += ["--memory-limit", str(memory)]
    engine.ctr(*args, "docker.io/library/kelbusy:1", name, "sleep", "100000", namespace=NS)


def import_into_namespace(engine):
    image = engine.cli("save", "kelbusy:1").stdout
    engine.ctr("images", "import", "-", namespace=NS, input=image)


@side.case
@private
def test_docker_containerd_and_container_checks(tmp_path, engine):
    busy = engine.run("kc-busy", cmd="while :; do :; done",
                      extra=("--cpus", "0.5", "--memory", "64m", "--pids-limit", "50"))
    cpu = CpuRecord(busy)
    idle = engine.run("kc-idle", extra=("-v", "kc-attached:/data"))
    engine.cli("volume", "create", "kc-dangling")
    import_into_namespace(engine)
    run_ctr(engine, "kc-ctr", memory=33554432)
    with Receiver() as rx:
        running, conf = start_agent(tmp_path, engine, rx, {
            "min_collection_interval": 5, "collect_exit_codes": True, "collect_images_stats": True,
            "collect_volume_count": True})
        try:
            def ready():
                p = series(rx)
                return (last(p, "docker.cpu.usage", "container_name:kc-busy") is not None
                        and last(p, "container.memory.limit", "runtime:docker", "container_name:kc-busy") is not None
                        and last(p, "containerd.mem.current.limit") is not None)

            poll(ready, 60, "the first figures of the three checks")
            # Events after the agent's first run: an exit with 3, a restart, a killed ctr task.
            exited = engine.out("run", "-d", "--network", "none", "--name", "kc-exit3", "--label", "kelvane.test=1",
                                "kelbusy:1", "sh", "-c", "exit 3")
            engine.cli("restart", "-t", "1", idle)
            run_ctr(engine, "kc-killed")
            poll(lambda: re.search(r"^kc-killed\s+\d+\s+RUNNING", engine.ctr("tasks", "ls", namespace=NS).stdout.decode(),
                                   re.M), 10, "the task to run")
            engine.ctr("tasks", "kill", "-s", "KILL", "kc-killed", namespace=NS)

            # The figures of the same moment: the busy container's CPU, memory and threads.
            rss = memory_stat(busy, "rss")
            pids = int(cgroup("pids", busy, "pids.current"))
            running_count = len(engine.out("ps", "-q").split())
            p = series(rx)
            # The agent's CPU figure is the container's rate over some window of
            # about its 5 s interval.
            usage, rates = last(p, "docker.cpu.usage", "container_name:kc-busy"), cpu.rates()
            assert rates and min(abs(usage - r) for r in rates) < 5, (usage, min(rates), max(rates))
            assert abs(last(p, "docker.cpu.limit", "container_name:kc-busy") - 50) < 1
            assert last(p, "docker.mem.limit", "container_name:kc-busy") == 67108864
            assert engine.inspect(busy)["HostConfig"]["Memory"] == 67108864
            assert int(cgroup("memory", busy, "memory.limit_in_bytes")) == 67108864
            assert abs(last(p, "docker.mem.rss", "container_name:kc-busy") - rss) <= 0.1 * rss + 8192, rss
            assert last(p, "docker.thread.count", "container_name:kc-busy") == pids
            assert last(p, "docker.thread.limit", "container_name:kc-busy") == 50
            assert last(p, "docker.cpu.usage", "container_name:kc-idle") < 5
            assert last(p, "container.memory.limit", "runtime:docker", "container_name:kc-busy") == 67108864
            assert last(p, "docker.images.available") == len(set(engine.out("images", "-q").split()))
            assert last(p, "docker.volume.count", "volume_state:attached") == len(
                engine.out("volume", "ls", "-q", "--filter", "dangling=false").split())
            assert last(p, "docker.volume.count", "volume_state:dangling") == len(
                engine.out("volume", "ls", "-q", "--filter", "dangling=true").split())
            assert last(p, "containerd.mem.current.limit", "runtime:io.containerd.runc.v2") == 33554432
            assert int(cgroup("memory", "kc-ctr", "memory.limit_in_bytes", prefix=NS)) == 33554432
            listing = engine.ctr("images", "ls", namespace=NS).stdout.decode()
            size_column = re.search(r"docker.io/library/kelbusy:1\s+\S+\s+\S+\s+([\d.]+ \w+)", listing).group(1)
            assert f"{last(p, 'containerd.image.size') / 1024 / 1024:.1f} MiB" == size_column, listing
            ctr_pids = [line.split()[0] for line in engine.ctr("tasks", "ps", "kc-ctr", namespace=NS).stdout.decode()
                        .splitlines()[1:]]
            fds = sum(len(os.listdir(f"/proc/{pid}/fd")) for pid in ctr_pids)
            assert last(p, "containerd.proc.open_fds", "runtime:io.containerd.runc.v2") == fds

            def running_total_matches():
                return last(series(rx), "docker.containers.running.total") == len(engine.out("ps", "-q").split())

            assert running_total_matches() or poll(running_total_matches, 15, "the running total"), running_count

            assert checks_named(rx, "docker.service_up")[-1]["status"] == 0
            assert checks_named(rx, "containerd.health")[-1]["status"] == 0

            exit3 = poll(lambda: [c for c in checks_named(rx, "docker.exit") if f"container_id:{exited}" in c["tags"]],
                         30, "docker.exit of the container that exited with 3")
            assert exit3[0]["status"] == 2 and "exit_code:3" in exit3[0]["tags"], exit3
            restart = poll(lambda: checks_named(rx, "docker.restart"), 30, "docker.restart")
            assert restart[0]["status"] == 1
            assert restart[0]["message"] == "Container kc-idle restarted", restart
            titled = poll(lambda: [e for e in events(rx, "docker")
                                   if re.fullmatch(r"kelbusy:1 .* on barhost", e["msg_title"])], 30,
                          "a docker event of the image")
            assert titled[0]["msg_text"].startswith("%%% \n"), titled[0]
            poll(lambda: [e for e in events(rx, "containerd")
                          if e["msg_text"] == "Task kc-killed exited with exit code 137"], 30,
                 "the containerd exit event of the killed task")

            # Every container of `docker ps -a` and `ctr containers ls` is a component.
            want = set(engine.out("ps", "-aq", "--no-trunc").split())
            want_ctr = set(engine.ctr("containers", "ls", "-q", namespace=NS).stdout.decode().split())

            def all_components():
                got = components(rx)
                return (all(f"urn:container:docker:/{HOST}:{c}" in got for c in want)
                        and all(f"urn:container:containerd:/{HOST}:{c}" in got for c in want_ctr)) and got

            got = poll(all_components, 30, "a component for every container")
            c = got[f"urn:container:docker:/{HOST}:{exited}"]
            assert c["data"]["identifiers"] == [f"urn:container:/{HOST}:{exited}"]
            assert c["data"]["labels"] == ["runtime:docker"]
            assert c["data"]["state"] == "exited"
            mounts = got[f"urn:container:docker:/{HOST}:{idle}"]["data"]["mounts"]
            assert [m["destination"] for m in mounts] == ["/data"] and mounts[0]["type"] == "volume", mounts
            assert got[f"urn:container:containerd:/{HOST}:kc-ctr"]["data"]["labels"] == ["runtime:containerd"]

            # `agent check docker` runs one, from the same conf.d.
            one = agent(tmp_path, "-c", str(conf), "check", "docker",
                        env=env_for(tmp_path, DOCKER_HOST=engine.host))
            assert one.returncode == 0, one.stdout + one.stderr
            assert '"docker.containers.running.total"' in one.stdout and "docker.service_up" in one.stdout, one.stdout
        finally:
            cpu.close()
            assert running.stop() == 0, running.output()[-3000:]


@side.case
@private
def test_capped_rates_and_a_stopped_engine(tmp_path, engine):
    # A tenth of a core: ten times the cap below, and little beside the
    # other case's busy container, whose CPU that case measures.
    engine.run("kc-busy2", cmd="while :; do :; done", extra=("--cpus", "0.1"))
    engine.run("kc-idle2")
    with Receiver() as rx:
        running, _ = start_agent(tmp_path, engine, rx, {"min_collection_interval": 5,
                                                         "capped_metrics": {"docker.cpu.usage": 1}})
        try:
            def both():
                p = series(rx)
                return (last(p, "docker.cpu.usage", "container_name:kc-idle2") is not None
                        and last(p, "docker.cpu.user", "container_name:kc-busy2") is not None)

            poll(both, 60, "the CPU rates of both containers")
            # The busy container's usage (about 10 per second) is above its cap of 1: every value after
            # the first is dropped, so no rate of it ever reaches the aggregator.
            assert last(series(rx), "docker.cpu.usage", "container_name:kc-busy2") is None
            engine.stop_engine()

            def critical(name):
                return [c for c in received_service_checks(rx) if c["check"] == name and c["status"] == 2]

            poll(lambda: critical("docker.service_up") and critical("containerd.health"), 40,
                 "the engine's service checks CRITICAL")
        finally:
            assert running.stop() == 0, running.output()[-3000:]
