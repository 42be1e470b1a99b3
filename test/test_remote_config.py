"""End-to-end tests of remote configuration: `agent run` polling the loopback
stand-in of the backend (tools/rc_backend.py, keys made for the run), a
grpcio subscriber on GetConfigUpdates over TLS trusting ipc_cert.pem, the
`remote-config` commands, and the store read with python3-lmdb."""

import base64
import importlib
import json
import shutil
import struct
import signal
import subprocess
import sys
import time
import urllib.request

import pytest

from test_agent import AGENT, SOURCE, Running, env_for, poll, write_config  # noqa: F401
from programs import stop_program  # noqa: E402

grpc = pytest.importorskip("grpc")
lmdb = pytest.importorskip("lmdb")
pytest.importorskip("nacl")
pytestmark = pytest.mark.skipif(not shutil.which("grpc_python_plugin"), reason="grpc_python_plugin is needed")

PROTOS = ["zephrel/api/v1/api.proto", "zephrel/model/v1/model.proto", "zephrel/config/config.proto",
          "google/api/http.proto", "google/api/annotations.proto"]
OPENER = urllib.request.build_opener(urllib.request.ProxyHandler({}))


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
        config = importlib.import_module("zephrel.config.config_pb2")
    return S


class Backend:
    def __init__(self, tmp):
        info = tmp / "rc-info.json"
        self.proc = subprocess.Popen(["/usr/bin/python3", str(SOURCE / "tools" / "rc_backend.py"), "--info",
                                      str(info), "--org", "2", "--api-key", "rckey", "--app-key", "appkey"])
        poll(lambda: info.exists(), 20, "the stand-in backend")
        self.info = json.loads(info.read_text())
        self.url = f"http://127.0.0.1:{self.info['port']}"

    def control(self, **body):
        req = urllib.request.Request(self.url + "/control", data=json.dumps(body).encode(), method="POST")
        OPENER.open(req, timeout=10).read()

    def requests(self):
        return json.loads(OPENER.open(self.url + "/requests", timeout=10).read())

    def stop(self):
        stop_program(self.proc, signal.SIGTERM, 10, "rc_backend.py")


@pytest.fixture
def backend(tmp_path):
    b = Backend(tmp_path)
    yield b
    b.stop()


def rc_settings(b, **extra):
    s = {"enabled": True, "endpoint": b.url, "key": "dc1/2/appkey", "config_root": b.info["config_root"],
         "director_root": b.info["director_root"], "refresh_interval": "5s", "api_key": "rckey"}
    s.update(extra)
    return s


def sampling(tps):
    return json.dumps({"target_tps": [{"service": "barsvc", "env": "none", "value": tps}]})


def test_remote_configuration_end_to_end(tmp_path, backend, stubs):
    backend.control(op="set", product="APM_SAMPLING", name="barsvc", content=sampling(10))
    conf, settings = write_config(tmp_path, log_level="debug", remote_configuration=rc_settings(backend))
    run = Running(tmp_path, conf)
    try:
        cert, token = conf / "ipc_cert.pem", conf / "auth_token"
        poll(lambda: cert.exists() and token.exists(), 30, "the local API")
        creds = grpc.ssl_channel_credentials(root_certificates=cert.read_bytes())
        with grpc.secure_channel(f"localhost:{settings['cmd_port']}", creds) as ch:
            secure = stubs.api.AgentSecureStub(ch)
            md = [("authorization", "Bearer " + token.read_text())]
            stream = secure.GetConfigUpdates(stubs.config.SubscribeConfigRequest(product=4), metadata=md, timeout=60)
            first = next(stream)
            assert first.directoryTargets.version == 1
            assert [f.raw.decode() for f in first.target_files] == [sampling(10)]
            assert first.target_files[0].path.startswith("2/APM_SAMPLING/barsvc/")

            # The request: exactly the three headers, the product new then known.
            reqs = backend.requests()
            assert reqs[0]["headers"]["ZR-Api-Key"] == "rckey"
            assert reqs[0]["headers"]["ZR-Application-Key"] == "appkey"
            assert reqs[0]["headers"]["Content-Type"] == "application/msgpack"
            assert reqs[0]["body"]["NewProducts"] == [4] and reqs[0]["body"]["Hostname"] == "e2e-host"

            t0 = time.monotonic()
            backend.control(op="set", product="APM_SAMPLING", name="barsvc", content=sampling(20))
            second = next(stream)
            assert second.directoryTargets.version == 2
            assert time.monotonic() - t0 < 11
            assert [f.raw.decode() for f in second.target_files] == [sampling(20)]

            # Each fault is refused by the real agent: nothing reaches the
            # subscriber and nothing is stored.
            for fault, text in [("bad_signature", "Failed to verify configuration: timestamp: signature threshold "
                                                  "not met (0 of 1)"),
                                ("expired_timestamp", "Failed to verify configuration: timestamp expired at "),
                                ("rollback", "Failed to verify configuration: timestamp version 1 is older than "
                                             "trusted version 2"),
                                ("hash_mismatch", "Failed to verify target files: failed to download target file "),
                                ("status500", "Failed to fetch remote configuration: backend answered 500")]:
                backend.control(op="fault", kind=fault)
                run.wait_for_output(text, timeout=20)
            backend.control(op="fault", kind="")
            stream.cancel()

        got = subprocess.run([str(AGENT), "-c", str(conf), "remote-config", "get", "--product", "APM_SAMPLING"],
                             capture_output=True, text=True, timeout=30, env=env_for(tmp_path))
        assert got.returncode == 0, got.stderr + got.stdout
        configs = json.loads(got.stdout)
        assert [c["directoryTargets"]["version"] for c in configs] == [1, 2]
        assert configs[-1]["target_files"][0]["raw"] == sampling(20)
        none = subprocess.run([str(AGENT), "-c", str(conf), "remote-config", "get", "--product", "NOPE"],
                              capture_output=True, text=True, timeout=30, env=env_for(tmp_path))
        # An unknown name asks for NO_PRODUCT, which has no bucket.
        assert none.returncode != 0 and "could not find bucket NO_PRODUCT" in none.stdout + none.stderr
    finally:
        assert run.stop() == 0

    # The store: keys are the director targets versions, values plain JSON.
    env = lmdb.open(str(tmp_path / "remote-config.db"), subdir=False, readonly=True, lock=False, max_dbs=16)
    db = env.open_db(b"dc1/2/APM_SAMPLING", create=False)
    with env.begin(db=db) as txn:
        items = [(struct.unpack(">Q", k)[0], json.loads(v)) for k, v in txn.cursor()]
    assert [k for k, _ in items] == [1, 2]
    assert base64.b64decode(items[-1][1]["target_files"][0]["raw"]).decode() == sampling(20)
    env.close()

    dump = subprocess.run([str(AGENT), "remote-config", "dump-store", "--datacenter", "dc1", "--org", "2"],
                          capture_output=True, text=True, timeout=30,
                          env=env_for(tmp_path, KEL_RUN_PATH=str(tmp_path), KEL_HOSTNAME="e2e-host"))
    assert dump.returncode == 0, dump.stderr
    out = json.loads(dump.stdout)
    assert [c["directoryTargets"]["version"] for c in out["APM_SAMPLING"]] == [1, 2]
    assert "failed to get config for product 'LIVE_DEBUGGING'" in dump.stderr


def test_without_roots_the_service_is_not_created(tmp_path, backend):
    conf, _ = write_config(tmp_path, remote_configuration=rc_settings(backend, director_root=""))
    run = Running(tmp_path, conf)
    try:
        run.wait_for_output("Failed to initialize config management service: "
                            "remote_configuration.config_root and director_root must be set")
    finally:
        assert run.stop() == 0
    assert not (tmp_path / "remote-config.db").exists()


def apm_sampling(tps):
    import msgpack
    return base64.b64encode(msgpack.packb({"TargetTps": [{"Service": "barsvc", "Env": "none", "Value": float(tps)}]},
                                          use_bin_type=True)).decode()


def test_spanhub_samples_by_remote_targets(tmp_path, backend):
    import msgpack
    from test_spanhub import Spanhub, chunk_span, decode_trace_payload, free_port, get, post
    from receiver_client import Receiver

    backend.control(op="set", product="APM_SAMPLING", name="barsvc", content_b64=apm_sampling(10))
    conf, settings = write_config(tmp_path, remote_configuration=rc_settings(backend))
    agent_run = Running(tmp_path, conf)
    with Receiver() as rx:
        try:
            poll(lambda: (conf / "ipc_cert.pem").exists() and (conf / "auth_token").exists(), 30, "the local API")
            port = free_port()
            sh_conf = conf / "spanhub.yaml"
            sh_conf.write_text("\n".join([
                "api_key: 0123456789abcdef0123456789abcdef", "hostname: barhost", f"cmd_port: {settings['cmd_port']}",
                f"log_file: {tmp_path / 'sh-agent.log'}", "log_level: debug", "cloud_provider_metadata: []",
                "remote_configuration:", f"  director_root: {json.dumps(backend.info['director_root'])}",
                "apm_config:", "  enabled: true", f"  receiver_port: {port}", f"  apm_kel_url: {rx.url}",
                f"  log_file: {tmp_path / 'spanhub.log'}", "  features: remote_rates,config_endpoint"]) + "\n")
            sh = Spanhub(tmp_path, sh_conf)
            try:
                def up():
                    assert sh.proc.poll() is None, sh.output()
                    try:
                        return get(port, "/info")[0] == 200
                    except OSError:
                        return False
                poll(up, 30, "spanhub's /info")
                log = tmp_path / "spanhub.log"
                got = lambda n: log.exists() and log.read_text().count("Got config for product APM_SAMPLING") >= n  # noqa
                poll(lambda: got(1), 30, "the first configuration in spanhub")
                assert post(port, "/v0.4/traces", msgpack.packb([[chunk_span(501, priority=1)]]))[0] == 200
                t0 = time.monotonic()
                backend.control(op="set", product="APM_SAMPLING", name="barsvc", content_b64=apm_sampling(20))
                poll(lambda: got(2), 15, "the second configuration in spanhub")
                assert time.monotonic() - t0 < 11
                assert post(port, "/v0.4/traces", msgpack.packb([[chunk_span(502, priority=1)]]))[0] == 200

                # The configuration endpoint: LIVE_DEBUGGING only.
                cfg_req = lambda body: post(port, "/v0.6/config", json.dumps(body).encode(), "application/json")  # noqa
                assert cfg_req({"product": 1})[0] == 204
                code, body, _ = cfg_req({"product": 4})
                assert (code, body) == (500, b"not allowed\n")
                assert post(port, "/v0.6/config", b"not json", "application/json")[0] == 400
                backend.control(op="set", product="LIVE_DEBUGGING", name="probe", content="{\"probe\":1}")

                def answered():
                    code, body, _ = cfg_req({"product": 1})
                    return json.loads(body) if code == 200 else None
                live = poll(answered, 20, "a LIVE_DEBUGGING configuration on /v0.6/config")
                assert [base64.b64decode(f["raw"]) for f in live["target_files"]] == [b'{"probe":1}']
                assert cfg_req({"product": 1, "current_config_product_version": live["config_delegated_target_version"]
                                })[0] == 204
                # A body past apm_config's max request bytes is refused before it is read.
                import socket
                with socket.create_connection(("127.0.0.1", port), timeout=10) as c:
                    c.sendall(b"POST /v0.6/config HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"
                              b"Content-Length: 60000000\r\n\r\n{")
                    assert c.recv(64).startswith(b"HTTP/1.1 413")
            finally:
                assert sh.stop() == 0, sh.output()
            text = "".join(decode_trace_payload(r.body) for r in rx.requests(path="/api/v0.2/traces"))
            first, _, second = text.partition("traceID: 502")
            assert "traceID: 501" in first
            for part, tps, version in [(first, 10, 1), (second, 20, 2)]:
                assert f'key: "_zr.remote.tps"\n' in part and f"value: {tps}\n" in part, part
                assert f'key: "_zr.remote.version"\n' in part and f"value: {version}\n" in part, part
        finally:
            assert agent_run.stop() == 0
