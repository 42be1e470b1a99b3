"""End-to-end tests of the gRPC half of the agent's local API on cmd_port:
grpcio clients (stubs generated here from proto/ with protoc and
grpc_python_plugin) over TLS trusting ipc_cert.pem, and the REST gateway
under /v1/grpc/ through curl over h2 and HTTP/1.1."""

import importlib
import json
import os
import shutil
import subprocess
import sys

import pytest

from test_agent import Running, free_port, poll, write_config  # noqa: F401

SOURCE = os.environ.get("KELVANE_SOURCE", os.path.join(os.path.dirname(__file__), ".."))
PROTOS = ["zephrel/api/v1/api.proto", "zephrel/model/v1/model.proto", "zephrel/config/config.proto",
          "google/api/http.proto", "google/api/annotations.proto"]

grpc = pytest.importorskip("grpc")
pytestmark = pytest.mark.skipif(not (shutil.which("curl") and shutil.which("grpc_python_plugin")),
                                reason="curl and grpc_python_plugin are needed")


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


@pytest.fixture(scope="module")
def agent_api(tmp_path_factory):
    tmp = tmp_path_factory.mktemp("agent")
    conf, settings = write_config(tmp, hostname="barhost", cloud_provider_metadata=[])
    r = Running(tmp, conf)
    port = settings["cmd_port"]
    cert = conf / "ipc_cert.pem"
    poll(lambda: cert.exists() and (conf / "auth_token").exists() and curl(port, "/v1/grpc/host")[0] == 200, 30,
         "the local API")

    class A:
        pass
    a = A()
    a.port, a.conf, a.cert, a.token, a.run = port, conf, cert.read_bytes(), (conf / "auth_token").read_text(), r
    yield a
    r.stop()


def curl(port, path, *args, http="--http2", token=None, auth=None):
    cmd = ["curl", "-s", "-k", http, "--noproxy", "*", "-o", "-", "-w", "\n%{http_code} %{http_version}", "-D", "-"]
    if auth is not None:
        cmd += ["-H", f"Authorization: {auth}"]
    elif token is not None:
        cmd += ["-H", f"Authorization: Bearer {token}"]
    out = subprocess.run(cmd + list(args) + [f"https://127.0.0.1:{port}{path}"], capture_output=True, text=True,
                         timeout=20)
    head, _, rest = out.stdout.replace("\r\n", "\n").partition("\n\n")
    body, _, tail = rest.rpartition("\n")
    code, _, version = tail.partition(" ")
    return int(code or 0), head, body, version


def channel(a):
    creds = grpc.ssl_channel_credentials(root_certificates=a.cert)
    return grpc.secure_channel(f"localhost:{a.port}", creds)


@pytest.mark.parametrize("http,version", [("--http2", "2"), ("--http1.1", "1.1")])
def test_rest_gateway_routes(agent_api, http, version):
    a = agent_api
    code, head, body, v = curl(a.port, "/v1/grpc/host", http=http)
    assert (code, v) == (200, version), (head, body)
    assert json.loads(body) == {"hostname": "barhost"}
    assert "transfer-encoding" not in head.lower() or version == "1.1"

    code, _, body, _ = curl(a.port, "/v1/grpc/tagger/fetch_entity", "-X", "POST", http=http)
    assert code == 401, body
    err = json.loads(body)
    assert err["code"] == 16 and err["error"] == err["message"] == "Request unauthenticated with Bearer"
    assert "details" not in err

    code, _, body, _ = curl(a.port, "/v1/grpc/tagger/fetch_entity", "-X", "POST", http=http, token=a.token)
    assert code == 400, body
    assert json.loads(body) == {"error": 'missing "id" parameter', "code": 3, "message": 'missing "id" parameter'}

    code, _, body, _ = curl(a.port, "/v1/grpc/tagger/fetch_entity", "-X", "POST", "-d", "not json", http=http,
                            token=a.token)
    assert code == 400 and json.loads(body)["code"] == 3, body

    assert curl(a.port, "/v1/grpc/host", "-X", "POST", "-H", "Content-Type: application/json", http=http)[0] == 405
    assert curl(a.port, "/v1/grpc/config/fetch", http=http)[0] == 405
    code, _, body, _ = curl(a.port, "/v1/grpc/nothing", http=http)
    assert code == 404 and body.strip() == "Not Found"
    # The route trees are still there, over h2 too.
    assert curl(a.port, "/agent/version", http=http, token=a.token)[0] == 200


def test_grpc_hostname_and_auth(agent_api, stubs):
    a = agent_api
    with channel(a) as ch:
        agent = stubs.api.AgentStub(ch)
        assert agent.GetHostname(stubs.model.HostnameRequest(), timeout=10).hostname == "barhost"

        secure = stubs.api.AgentSecureStub(ch)
        req = stubs.model.FetchEntityRequest(id=stubs.model.EntityId(prefix="container_id", uid="abc"))
        cases = [
            (None, "Request unauthenticated with Bearer"),
            ([("authorization", "Bearer " + "0" * 64)], "invalid auth token: Invalid session token"),
            ([("authorization", "Basic abc")], "Bad authorization string"),
        ]
        for md, text in cases:
            with pytest.raises(grpc.RpcError) as e:
                secure.TaggerFetchEntity(req, metadata=md, timeout=10)
            assert e.value.code() == grpc.StatusCode.UNAUTHENTICATED and e.value.details() == text, md

        # The scheme in any case.
        ok = secure.TaggerFetchEntity(req, metadata=[("authorization", "bEaReR " + a.token)], timeout=10)
        assert ok.id.uid == "abc" and list(ok.tags) == []

        with pytest.raises(grpc.RpcError) as e:
            secure.TaggerStreamEntities(stubs.model.StreamTagsRequest(cardinality=3),
                                        metadata=[("authorization", "Bearer " + a.token)], timeout=10).next()
        assert e.value.code() == grpc.StatusCode.INVALID_ARGUMENT
        assert e.value.details() == 'invalid cardinality "3"'

        # The statsd server's capture answers: here its refusal of a folder that is not there.
        with pytest.raises(grpc.RpcError) as e:
            secure.ZepstatsdCaptureTrigger(stubs.model.CaptureTriggerRequest(duration="1s", path="/nonexistent/caps"),
                                           metadata=[("authorization", "Bearer " + a.token)], timeout=10)
        assert "specified location does not exist: stat /nonexistent/caps: no such file or directory" in \
            e.value.details()


def test_replay_state_served_by_fetch_entity(agent_api, stubs):
    a = agent_api
    md = [("authorization", "Bearer " + a.token)]
    m = stubs.model
    with channel(a) as ch:
        secure = stubs.api.AgentSecureStub(ch)
        state = m.TaggerState()
        state.state["container_id://abc"].CopyFrom(m.Entity(
            id=m.EntityId(prefix="container_id", uid="abc"), lowCardinalityTags=["image_name:redis"],
            orchestratorCardinalityTags=["pod_name:web-0"], highCardinalityTags=["container_id:abc"]))
        state.pidMap[42] = "container_id://abc"
        assert secure.ZepstatsdSetTaggerState(state, metadata=md, timeout=10).loaded

        req = m.FetchEntityRequest(id=m.EntityId(prefix="container_id", uid="abc"), cardinality=m.HIGH)
        got = secure.TaggerFetchEntity(req, metadata=md, timeout=10)
        want = ["image_name:redis", "pod_name:web-0", "container_id:abc"]
        assert list(got.tags) == want and got.cardinality == m.HIGH

    body = json.dumps({"id": {"prefix": "container_id", "uid": "abc"}, "cardinality": "HIGH", "unknown": 1})
    for http in ("--http2", "--http1.1"):
        code, _, out, _ = curl(a.port, "/v1/grpc/tagger/fetch_entity", "-X", "POST", "-d", body, http=http,
                               token=a.token)
        assert code == 200, out
        assert json.loads(out) == {"id": {"prefix": "container_id", "uid": "abc"}, "cardinality": "HIGH",
                                   "tags": want}
    # The same request with the number.
    code, _, out, _ = curl(a.port, "/v1/grpc/tagger/fetch_entity", "-X", "POST", "-d",
                           '{"id": {"prefix": "container_id", "uid": "abc"}, "cardinality": 2}', token=a.token)
    assert code == 200 and json.loads(out)["tags"] == want

    # An empty state clears it again.
    code, _, out, _ = curl(a.port, "/v1/grpc/zepstatsd/capture/state", "-X", "POST", "-d", "{}", token=a.token)
    assert (code, out) == (200, "{}")


def test_stream_entities_over_grpc_and_rest(agent_api, stubs):
    a = agent_api
    md = [("authorization", "Bearer " + a.token)]
    with channel(a) as ch:
        secure = stubs.api.AgentSecureStub(ch)
        stream = secure.TaggerStreamEntities(stubs.model.StreamTagsRequest(cardinality=2), metadata=md, timeout=30)
        # The stream is open: headers came, and a cancel ends it.
        assert stream.initial_metadata() is not None
        stream.cancel()
        with pytest.raises(grpc.RpcError) as e:
            next(stream)
        assert e.value.code() == grpc.StatusCode.CANCELLED

    # REST: the stream answer starts (200, chunked JSON) and ends by the
    # client's own limit.
    cmd = ["curl", "-s", "-k", "--http2", "-m", "2", "-o", "-", "-w", "\n%{http_code}", "-X", "POST", "-H",
           f"Authorization: Bearer {a.token}", f"https://127.0.0.1:{a.port}/v1/grpc/tagger/stream_entities"]
    out = subprocess.run(cmd, capture_output=True, text=True, timeout=20)
    assert out.stdout.strip().endswith("200"), out
    code, _, body, _ = curl(a.port, "/v1/grpc/tagger/stream_entities", "-X", "POST")
    assert code == 401 and json.loads(body)["code"] == 16


def test_grpc_libraries_load_with_the_first_grpc_request(tmp_path):
    """An agent no client asks over gRPC maps none of grpc++, libprotobuf or
    the module that holds them; the first gateway request loads them."""
    conf, settings = write_config(tmp_path, hostname="barhost", cloud_provider_metadata=[])
    r = Running(tmp_path, conf)
    try:
        port = settings["cmd_port"]
        token = lambda: (conf / "auth_token").read_text()  # noqa: E731
        poll(lambda: (conf / "auth_token").exists() and curl(port, "/agent/version", token=token())[0] == 200, 30,
             "the local API")
        maps = lambda: open(f"/proc/{r.proc.pid}/maps").read()  # noqa: E731
        for lib in ("libkelvane-grpc.so", "libgrpc", "libprotobuf", "libabsl"):
            assert lib not in maps(), f"{lib} is mapped before any gRPC request"
        code, _, body, _ = curl(port, "/v1/grpc/host")
        assert code == 200 and json.loads(body) == {"hostname": "barhost"}, body
        for lib in ("libkelvane-grpc.so", "libgrpc++", "libprotobuf"):
            assert lib in maps(), f"{lib} is not mapped after a gRPC request"
    finally:
        assert r.stop() == 0
