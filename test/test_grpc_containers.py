"""End to end, a real container through the local API's gRPC half: `agent run`
on a private Docker engine streams the container's entity to a grpcio client
of TaggerStreamEntities, and spanhub's remote tagger, mirroring the agent,
tags client stats of that container with its container name."""

import importlib
import shutil
import subprocess
import sys

import msgpack
import pytest

from docker_engine import docker_engine  # noqa: F401
from test_agent import Running, env_for, poll, write_config  # puts tools/ on the path
from receiver_client import Receiver  # noqa: E402
from test_spanhub import Spanhub, free_port, get, post
from test_spanhub import write_config as write_spanhub_config

grpc = pytest.importorskip("grpc")
pytestmark = pytest.mark.skipif(not shutil.which("grpc_python_plugin"), reason="grpc_python_plugin is needed")

SOURCE = __import__("os").environ.get("KELVANE_SOURCE", str(__import__("pathlib").Path(__file__).parent.parent))
PROTOS = ["zephrel/api/v1/api.proto", "zephrel/model/v1/model.proto", "zephrel/config/config.proto",
          "google/api/http.proto", "google/api/annotations.proto"]


@pytest.fixture(scope="module")
def stubs(tmp_path_factory):
    out = tmp_path_factory.mktemp("stubs")
    subprocess.run(["protoc", f"-I{SOURCE}/proto", f"--python_out={out}", f"--grpc_python_out={out}",
                    f"--plugin=protoc-gen-grpc_python={shutil.which('grpc_python_plugin')}", *PROTOS],
                   check=True, capture_output=True)
    for d in ["zephrel", "zephrel/api", "zephrel/api/v1", "zephrel/model", "zephrel/model/v1", "zephrel/config",
              "google", "google/api"]:
        (out / d / "__init__.py").touch()
    sys.path.insert(0, str(out))

    class S:
        api = importlib.import_module("zephrel.api.v1.api_pb2_grpc")
        model = importlib.import_module("zephrel.model.v1.model_pb2")
    return S


def client_stats(port, container):
    stats = {"Hostname": "h", "Env": container, "Version": "1.0", "ContainerID": container, "Tags": ["client:sent"],
             "Stats": [{"Start": 1700000000000000000, "Duration": 10000000000, "Stats": [
                 {"Service": "web", "Name": "web.request", "Resource": "GET /", "Hits": 1, "TopLevelHits": 1,
                  "Duration": 1, "OkSummary": b"", "ErrorSummary": b""}]}]}
    status, body, _ = post(port, "/v0.6/stats", msgpack.packb(stats))
    assert status == 200, body


def test_a_container_reaches_the_stream_and_spanhubs_stats(tmp_path, docker_engine, stubs):  # noqa: F811
    cid = docker_engine.run("grpc-web", labels={"team": "e2e"})
    conf, settings = write_config(tmp_path, hostname="barhost")
    agent = Running(tmp_path, conf, env=docker_engine.env(env_for(tmp_path)))
    try:
        token_path, cert_path = conf / "auth_token", conf / "ipc_cert.pem"
        poll(lambda: token_path.exists() and cert_path.exists(), 30,
             "the agent's token and certificate")
        token, cert = token_path.read_text(), cert_path.read_bytes()

        # The container's entity arrives ADDED on the stream.
        creds = grpc.ssl_channel_credentials(root_certificates=cert)
        entity = f"container_id://{cid}"

        def added():
            with grpc.secure_channel(f"localhost:{settings['cmd_port']}", creds) as ch:
                secure = stubs.api.AgentSecureStub(ch)
                stream = secure.TaggerStreamEntities(stubs.model.StreamTagsRequest(cardinality=2),
                                                     metadata=[("authorization", "Bearer " + token)], timeout=5)
                try:
                    for resp in stream:
                        for ev in resp.events:
                            if ev.type == stubs.model.ADDED and f"{ev.entity.id.prefix}://{ev.entity.id.uid}" == entity:
                                return ev
                except grpc.RpcError:
                    return None
            return None
        ev = poll(added, 30, f"{entity} on the entity stream")
        assert "container_name:grpc-web" in list(ev.entity.lowCardinalityTags) + list(ev.entity.highCardinalityTags)

        # spanhub mirrors the agent's entities and tags the container's stats.
        sh_dir = tmp_path / "spanhub"
        sh_dir.mkdir()
        (sh_dir / "auth_token").write_text(token)
        (sh_dir / "ipc_cert.pem").write_bytes(cert)
        with Receiver() as rx:
            port = free_port()
            sh_conf = write_spanhub_config(sh_dir, [
                "api_key: " + settings["api_key"], "hostname: barhost", "cloud_provider_metadata: []",
                "eks_fargate: true", f"log_file: {sh_dir / 'agent.log'}", f"cmd_port: {settings['cmd_port']}",
                "apm_config:", "  enabled: true", "  remote_tagger: true", f"  receiver_port: {port}",
                f"  apm_kel_url: {rx.url}", f"  log_file: {sh_dir / 'spanhub.log'}"])
            sh = Spanhub(sh_dir, sh_conf)
            try:
                def log():
                    return sh.output() + (sh_dir / "spanhub.log").read_text(errors="replace") \
                        if (sh_dir / "spanhub.log").exists() else sh.output()
                poll(lambda: "remote tagger initialized successfully" in log(), 60, "the remote tagger")
                seen = [0]

                def tagged():
                    try:
                        if get(port, "/info")[0] != 200:
                            return None
                    except OSError:
                        return None
                    client_stats(port, cid)
                    for req in rx.requests(path="/api/v0.2/stats")[seen[0]:]:
                        seen[0] += 1
                        for c in msgpack.unpackb(req.body, raw=False).get("Stats") or []:
                            if c.get("ContainerID") == cid and c.get("Tags"):
                                return c
                    return None
                c = poll(tagged, 60, "the container's stats with its tags")
                assert "container_name:grpc-web" in c["Tags"], c
                assert "client:sent" not in c["Tags"], c
                assert sh.stop() == 0
            finally:
                sh.kill()
    finally:
        agent.stop()
        docker_engine.remove(cid)
