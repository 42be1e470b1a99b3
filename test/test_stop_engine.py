"""End-to-end tests of the stop of `agent run` while its container engine
stalls: an agent that collects a container's logs from the engine's stream
(its own source and the collect-all source), the docker, containerd and
container checks and the engine's events, over a private Docker engine
whose daemons (dockerd and its containerd) are then stopped with SIGSTOP,
or over a stand-in socket that relays the engine but holds the events
stream open and silent. SIGINT ends the agent within its stop bound, by its
own stop (not the stop deadline's forced end), and a second start on the
same folders starts, and stops as well, while the engine still stalls.
The engine is always continued and cleaned up at the end."""

import contextlib
import json
import os
import signal
import socket
import sys
import threading
import time
from pathlib import Path

import pytest

sys.path.insert(0, str(Path(__file__).resolve().parent))

from docker_engine import _pump, poll, private_engine, require_engine  # noqa: E402
from side_by_side import SideBySide  # noqa: E402
from test_agent import AGENT, env_for, short_socket_path, started_agents, write_config  # noqa: E402
from receiver_client import TIME_FACTOR, Receiver  # noqa: E402

pytestmark = pytest.mark.skipif(not AGENT.exists(), reason=f"{AGENT} is not built")

# The agent's own bound is 8 s; the test allows for a loaded machine (the
# suite scales every process wait by the time factor, conftest.py).
STOP_LIMIT = 10.0
NS = f"kelstop-{os.getpid()}"

# Twenty numbered lines, then a line every half second.
WRITER = 'i=0; while [ $i -lt 20 ]; do echo seq=$i; i=$((i+1)); done; while true; do echo seq=$i; i=$((i+1)); sleep 0.5; done'

side = SideBySide(workers=2)


def engine_daemons(engine):
    """dockerd and the containerd it started (its process group)."""
    return engine.proc.pid


@contextlib.contextmanager
def stalled(engine):
    """The engine's daemons stopped (SIGSTOP) for the length of the `with`;
    continued at its end, whatever happened."""
    os.killpg(engine_daemons(engine), signal.SIGSTOP)
    try:
        yield
    finally:
        os.killpg(engine_daemons(engine), signal.SIGCONT)


class SilentEvents:
    """A stand-in engine socket: every request is relayed to the engine's
    socket, but a follow-mode events stream (/events without `until`) is
    answered with its headers and then nothing, for as long as it is held."""

    def __init__(self, engine):
        self.target = str(engine.sock)
        self.path = short_socket_path("docker.sock")
        self.host = f"unix://{self.path}"
        self.listener = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.listener.bind(str(self.path))
        self.listener.listen(64)
        self.conns, self.lock = [], threading.Lock()
        self.held = 0
        self.thread = threading.Thread(target=self._serve, name="silent-events", daemon=True)
        self.thread.start()

    def _keep(self, *conns):
        with self.lock:
            self.conns.extend(conns)

    def _serve(self):
        while True:
            try:
                conn, _ = self.listener.accept()
            except OSError:
                return
            threading.Thread(target=self._one, args=(conn,), daemon=True).start()

    def _one(self, conn):
        self._keep(conn)
        head = b""
        while b"\r\n\r\n" not in head:
            try:
                data = conn.recv(65536)
            except OSError:
                return
            if not data:
                conn.close()
                return
            head += data
        target = head.split(b" ", 2)[1] if head.count(b" ") >= 2 else b""
        if b"/events" in target and b"until=" not in target:
            conn.sendall(b"HTTP/1.1 200 OK\r\nApi-Version: 1.41\r\nContent-Type: application/json\r\n"
                         b"Transfer-Encoding: chunked\r\n\r\n")
            with self.lock:
                self.held += 1
            return  # held open and silent until the end
        try:
            upstream = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
            upstream.connect(self.target)
        except OSError:
            conn.close()
            return
        self._keep(upstream)
        upstream.sendall(head)
        for a, b in ((conn, upstream), (upstream, conn)):
            threading.Thread(target=_pump, args=(a, b), daemon=True).start()

    def close(self):
        self.listener.close()
        with self.lock:
            for c in self.conns:
                with contextlib.suppress(OSError):
                    c.shutdown(socket.SHUT_RDWR)
                c.close()


def container_lines(rx, cid):
    out = []
    for req in rx.requests(path="/api/v2/logs"):
        if req.body:
            out.extend(m for m in json.loads(req.body) if f"container_id:{cid}" in m.get("zrtags", "").split(","))
    return out


def series_names(rx):
    return {s["metric"] for req in rx.requests(path="/api/v1/series") for s in req.json()["series"]}


def start_agent(start, tmp_path, engine, rx, host, name):
    confd = tmp_path / "conf.d"
    for check, instance in {"docker": {"min_collection_interval": 2, "collect_events": True},
                            "containerd": {"min_collection_interval": 2, "collect_events": True},
                            "container": {"min_collection_interval": 2}}.items():
        (confd / f"{check}.d").mkdir(parents=True, exist_ok=True)
        (confd / f"{check}.d" / "conf.yaml").write_text("init_config:\n\ninstances:\n  - " + json.dumps(instance) + "\n")
    (confd / "busy.d").mkdir(exist_ok=True)
    (confd / "busy.d" / "conf.yaml").write_text("logs:\n  - type: docker\n    image: kelbusy\n    service: confsvc\n")
    run = tmp_path / "logsrun"
    run.mkdir(exist_ok=True)
    # (At debug level the agent says when it opens a container's stream.)
    conf, _ = write_config(tmp_path, kel_url=rx.url, confd_path=str(confd), logs_enabled=True, log_level="debug",
                           cri_socket_path=str(engine.containerd_socket), containerd_namespace=NS,
                           logs_config={"logs_zr_url": f"127.0.0.1:{rx.port}", "logs_no_ssl": True,
                                        "run_path": str(run), "docker_container_use_file": False,
                                        "container_collect_all": True, "tagger_warmup_duration": 1})
    r = start(conf, env=env_for(tmp_path, DOCKER_HOST=host), name=name)
    r.wait_for_output("logs-agent started", timeout=40)
    return r


def timed_stop(r):
    """SIGINT, then the time to the agent's exit (killed past the limit)."""
    start = time.monotonic()
    code = r.stop(timeout=STOP_LIMIT)
    took = time.monotonic() - start
    out = r.output()
    assert code == 0, out[-4000:]
    assert "ending the process" not in out, out[-4000:]
    assert "See ya!" in out, out[-4000:]
    return took


def stop_while_stalled(tmp_path, engine, rx, host, stall, more=0):
    """The agent collects a container's lines and the checks' series; then
    `more` containers come, and the engine stalls as soon as the agent
    opens the first one's stream (the others wait for their inspect, their
    stream); SIGINT, and a second start and stop while it still stalls."""
    cid = engine.run("kel-stop-w", cmd=WRITER)
    with started_agents(tmp_path) as start:  # whatever fails, no agent is left running
        r = start_agent(start, tmp_path, engine, rx, host, "first")
        poll(lambda: len(container_lines(rx, cid)) >= 21, 40, "the container's lines")
        poll(lambda: {"docker.containers.running", "container.uptime"} <= series_names(rx), 40,
             "the container checks' series")
        new = [engine.run(f"kel-stop-{i}", cmd=WRITER) for i in range(more)]
        if new:
            poll(lambda: any(f"Start tailing container: {c[:12]}" in r.output() for c in new), 40,
                 "the agent opening a new container's stream")
        with stall():
            timed_stop(r)
            # A second start on the same folders while the engine still stalls.
            again = start_agent(start, tmp_path, engine, rx, host, "again")
            timed_stop(again)


@side.case
def test_stop_with_the_engine_daemons_stopped(tmp_path):
    require_engine()
    with private_engine() as engine, Receiver() as rx:
        stop_while_stalled(tmp_path, engine, rx, engine.host, lambda: stalled(engine), more=4)


@side.case
def test_stop_with_the_events_stream_silent(tmp_path):
    require_engine()
    with private_engine() as engine, Receiver() as rx:
        standin = SilentEvents(engine)
        try:
            stop_while_stalled(tmp_path, engine, rx, standin.host, contextlib.nullcontext)
            assert standin.held > 0
        finally:
            standin.close()
