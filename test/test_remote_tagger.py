"""End-to-end tests of spanhub's remote tagger: a grpcio server on a test
certificate stands in for the agent's local API (stubs generated here from
proto/ with protoc and grpc_python_plugin); spanhub mirrors its entities,
reconnects and replaces its store, refuses a server its ipc_cert.pem does not
vouch for, and tags client stats with their container's tags."""

import importlib
import queue
import shutil
import subprocess
import sys
import threading
from concurrent import futures

import msgpack
import pytest

from test_spanhub import API_KEY, SOURCE, Spanhub, free_port, get, post, write_config
from receiver_client import Receiver, poll

grpc = pytest.importorskip("grpc")
pytestmark = pytest.mark.skipif(not (shutil.which("grpc_python_plugin") and shutil.which("openssl")),
                                reason="grpc_python_plugin and openssl are needed")
PROTOS = ["zephrel/api/v1/api.proto", "zephrel/model/v1/model.proto", "zephrel/config/config.proto",
          "google/api/http.proto", "google/api/annotations.proto"]
TOKEN = "ab" * 32


@pytest.fixture(scope="module")
def pb(tmp_path_factory):
    out = tmp_path_factory.mktemp("stubs")
    subprocess.run(["protoc", f"-I{SOURCE}/proto", f"--python_out={out}", f"--grpc_python_out={out}",
                    f"--plugin=protoc-gen-grpc_python={shutil.which('grpc_python_plugin')}", *PROTOS],
                   check=True, capture_output=True)
    for d in ["zephrel", "zephrel/api", "zephrel/api/v1", "zephrel/model", "zephrel/model/v1", "zephrel/config",
              "google", "google/api"]:
        (out / d / "__init__.py").touch()
    sys.path.insert(0, str(out))

    class P:
        api = importlib.import_module("zephrel.api.v1.api_pb2_grpc")
        m = importlib.import_module("zephrel.model.v1.model_pb2")
    return P


def make_cert(d, name):
    key, cert = d / f"{name}.key", d / f"{name}.pem"
    subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", str(key), "-out",
                    str(cert), "-days", "1", "-subj", "/O=Zephrel, Inc.", "-addext",
                    "subjectAltName=DNS:localhost,IP:127.0.0.1"], check=True, capture_output=True)
    return key.read_bytes(), cert.read_bytes()


class StandIn:
    """The agent's AgentSecure service: each TaggerStreamEntities call takes
    the next script, a list of responses, then holds the stream open until
    told to end it."""

    def __init__(self, pb, key, cert):
        self.pb = pb
        self.streams = []  # the authorization metadata of each call
        self.scripts = queue.Queue()
        self.end = threading.Event()
        outer = self

        class Servicer(pb.api.AgentSecureServicer):
            def TaggerStreamEntities(self, request, context):
                outer.streams.append((dict(context.invocation_metadata()).get("authorization"),
                                      request.cardinality))
                try:
                    script = outer.scripts.get(timeout=10)
                except queue.Empty:
                    return
                for resp in script:
                    yield resp
                while context.is_active() and not outer.end.wait(0.05):
                    pass
                outer.end.clear()
                if context.is_active():
                    context.abort(grpc.StatusCode.UNAVAILABLE, "stand-in ends the stream")

        self.server = grpc.server(futures.ThreadPoolExecutor(max_workers=4))
        pb.api.add_AgentSecureServicer_to_server(Servicer(), self.server)
        self.port = self.server.add_secure_port("127.0.0.1:0", grpc.ssl_server_credentials([(key, cert)]))
        self.server.start()

    def event(self, kind, uid, low=(), high=()):
        m = self.pb.m
        return m.StreamTagsEvent(type=kind, entity=m.Entity(id=m.EntityId(prefix="container_id", uid=uid),
                                                            lowCardinalityTags=list(low),
                                                            highCardinalityTags=list(high)))

    def stop(self):
        self.server.stop(0)


def start_spanhub(tmp_path, receiver, cmd_port, cert_pem, timeout_s=30):
    (tmp_path / "auth_token").write_text(TOKEN)
    (tmp_path / "ipc_cert.pem").write_bytes(cert_pem)
    port = free_port()
    statsd = free_port()
    config = write_config(tmp_path, [
        f"api_key: {API_KEY}",
        "hostname: barhost",
        "cloud_provider_metadata: []",
        # Client stats keep their container only on an orchestrated host.
        "eks_fargate: true",
        f"log_file: {tmp_path / 'agent.log'}",
        f"zepstatsd_port: {statsd}",
        f"cmd_port: {cmd_port}",
        f"remote_tagger_timeout_seconds: {timeout_s}",
        "apm_config:",
        "  enabled: true",
        "  remote_tagger: true",
        f"  receiver_port: {port}",
        f"  apm_kel_url: {receiver.url}",
        f"  log_file: {tmp_path / 'spanhub.log'}",
    ])
    sh = Spanhub(tmp_path, config)

    def up():
        if sh.proc.poll() is not None:
            raise AssertionError(f"spanhub exited with {sh.proc.returncode}: {sh.output()}")
        try:
            return get(port, "/info")[0] == 200
        except OSError:
            return False
    poll(up, 60, "spanhub's /info")
    return sh, port


def stats_tags(receiver, container, seen):
    """Posts v0.6 stats of `container` (with a client tag) and returns the
    tags of the client payload once the receiver has it."""
    def post_and_find():
        for req in receiver.requests(path="/api/v0.2/stats")[seen[0]:]:
            seen[0] += 1
            for client in msgpack.unpackb(req.body, raw=False).get("Stats") or []:
                if client.get("Env") == container:
                    return client
        return None
    return post_and_find


def send_stats(port, container):
    stats = {"Hostname": "h", "Env": container, "Version": "1.0", "ContainerID": container, "Tags": ["client:sent"],
             "Stats": [{"Start": 1700000000000000000, "Duration": 10000000000, "Stats": [
                 {"Service": "web", "Name": "web.request", "Resource": "GET /", "Hits": 1, "TopLevelHits": 1,
                  "Duration": 1, "OkSummary": b"", "ErrorSummary": b""}]}]}
    status, body, _ = post(port, "/v0.6/stats", msgpack.packb(stats))
    assert status == 200, body


def test_mirrors_reconnects_and_replaces(tmp_path, pb):
    key, cert = make_cert(tmp_path, "agent")
    agent = StandIn(pb, key, cert)
    m = pb.m
    agent.scripts.put([m.StreamTagsResponse(events=[
        agent.event(m.ADDED, "abc", low=["container_name:web"], high=["container_id:abc"]),
        agent.event(m.ADDED, "gone", low=["container_name:old"])])])
    with Receiver() as rx:
        sh, port = start_spanhub(tmp_path, rx, agent.port, cert)
        try:
            log = lambda: sh.output() + (tmp_path / "spanhub.log").read_text(errors="replace")  # noqa: E731
            poll(lambda: "remote tagger initialized successfully" in log(), 30, "the remote tagger")
            assert agent.streams[0] == ("Bearer " + TOKEN, m.HIGH)

            seen = [0]

            def tagged(container):
                # The first response is applied a moment after the stream is up.
                send_stats(port, container)
                c = stats_tags(rx, container, seen)()
                return c if c and c.get("Tags") else None
            client = poll(lambda: tagged("abc"), 30, "the stats of abc with tags")
            assert "container_name:web" in client["Tags"] and "container_id:abc" in client["Tags"]
            assert "client:sent" not in client["Tags"]
            assert client["ContainerID"] == "abc"

            # The agent restarts: a new token; the next stream replaces all.
            (tmp_path / "auth_token").write_text("cd" * 32)
            agent.scripts.put([m.StreamTagsResponse(events=[agent.event(m.ADDED, "def", low=["container_name:db"])])])
            agent.end.set()
            poll(lambda: len(agent.streams) >= 2, 30, "the second stream")
            assert agent.streams[1][0] == "Bearer " + "cd" * 32
            assert "error received from remote tagger:" in log()

            def replaced():
                send_stats(port, "gone")
                c = stats_tags(rx, "gone", seen)()
                return c is not None and not c.get("Tags")
            poll(replaced, 30, "the store replaced")
            client = poll(lambda: tagged("def"), 30, "the stats of def")
            assert client["Tags"] == ["container_name:db"]
            assert sh.stop() == 0
        finally:
            sh.kill()
            agent.stop()


@pytest.mark.parametrize("case", ["wrong certificate", "agent stopped"])
def test_falls_back_to_the_local_tagger(tmp_path, pb, case):
    key, cert = make_cert(tmp_path, "agent")
    _, other = make_cert(tmp_path, "other")
    agent = StandIn(pb, key, cert) if case == "wrong certificate" else None
    cmd_port = agent.port if agent else free_port()
    with Receiver() as rx:
        sh, _ = start_spanhub(tmp_path, rx, cmd_port, other, timeout_s=1)
        try:
            text = "starting remote tagger failed. falling back to local tagger:"
            poll(lambda: text in sh.output() + (tmp_path / "spanhub.log").read_text(errors="replace"), 30, text)
            if agent:
                # The handshake failed: no call reached the stand-in.
                assert agent.streams == []
            assert sh.stop() == 0
        finally:
            sh.kill()
            if agent:
                agent.stop()
