"""End-to-end tests of what `spanhub` adds to the spans it passes on (their
topology identity, masking) and of its intake proxies (profiles, debugger
data, security events), through the real program, python3-msgpack tracers,
curl and the local test receiver as the backend's intakes."""

import gzip
import json
import socket
import subprocess
import sys
import time
from pathlib import Path

import msgpack
import pytest

sys.path.insert(0, str(Path(__file__).resolve().parent))

from test_spanhub import (  # noqa: E402,F401
    API_KEY, KEL_PROTO, SPANHUB, Receiver, Spanhub, env_for, free_port, get, poll, post, receiver, running, statsd,
    write_config)
from test_agent import short_socket_path  # noqa: E402

pytestmark = pytest.mark.skipif(not SPANHUB.exists(), reason=f"{SPANHUB} is not built")

CARD = "4111 1111 1111 1111"
SDK = "@opentelemetry/instrumentation-aws-sdk"


@pytest.fixture(scope="module")
def pb(tmp_path_factory):
    """The trace payload messages, generated with protoc for this Python."""
    out = tmp_path_factory.mktemp("pbgen")
    subprocess.run(["protoc", "-I" + str(KEL_PROTO), f"--python_out={out}", "span.proto", "trace.proto",
                    "trace_payload.proto"], check=True, cwd=KEL_PROTO)
    sys.path.insert(0, str(out))
    import trace_payload_pb2
    return trace_payload_pb2


def sp(trace_id, span_id, parent=0, service="web", type_="web", meta=None, error=0, metrics=None):
    m = {"_sampling_priority_v1": 2.0} if parent == 0 else {}
    m.update(metrics or {})
    return {"service": service, "name": "op", "resource": "res", "trace_id": trace_id, "span_id": span_id,
            "parent_id": parent, "start": 1700000000000000000, "duration": 1000, "error": error,
            "meta": meta or {}, "metrics": m, "type": type_}


def spans_by_id(pb, receiver):
    out = {}
    for r in receiver.requests(path="/api/v0.2/traces"):
        p = pb.TracePayload()
        p.ParseFromString(gzip.decompress(r.raw_body) if r.header("Content-Encoding") == "gzip" else r.body)
        for t in p.traces:
            for s in t.spans:
                out[s.spanID] = (p.env, s)
    return out


def test_spans_reach_the_receiver_with_their_topology_identity_and_masked(running, receiver, pb):
    sh, port, _ = running("  env: Prod-Env", "  obfuscation:", "    credit_cards:", "      enabled: true",
                          "    remove_stack_traces: true")
    process = {"span.hostname": "h1", "span.pid": "42"}
    traces = [
        # SQL with process metadata, its jvm child, a card and a stack.
        [sp(1, 10, service="pg", type_="sql",
            meta={**process, "span.kind": "client", "db.instance": "orders", "db.type": "postgres",
                  "card": CARD, "error.stack": "at main()"}),
         sp(1, 11, parent=10, service="websvc",
            meta={**process, "span.kind": "server", "span.starttime": "77", "language": "jvm"})],
        # An S3 call of the AWS SDK instrumentation, and a child of a library nobody maps
        # (kept, with the default interpreter's identity only).
        [sp(2, 20, meta={"source": "openTelemetry", "instrumentation_library": SDK,
                         "aws.service.identifier": "s3", "aws.request.bucket": "My-Bucket"}),
         sp(2, 21, parent=20, meta={"source": "openTelemetry", "instrumentation_library": "@x/unknown"})],
        # Traefik: the entry span and the backend call.
        [sp(3, 30, meta={"source": "traefik", "span.kind": "server", "http.host": "shop.example"}),
         sp(3, 31, parent=999, meta={"source": "traefik", "span.kind": "client", "backend.name": "backend-orders",
                                     "http.url": "http://orders-svc:8080/buy"}, error=1,
            metrics={"http.status_code": 503.0})],
    ]
    status, body, _ = post(port, "/v0.4/traces", msgpack.packb(traces))
    assert status == 200, body
    assert sh.stop() == 0, sh.output()
    got = spans_by_id(pb, receiver)
    assert set(got) == {10, 11, 20, 21, 30, 31}
    assert got[21][1].meta["span.serviceURN"].startswith("urn:service:/")
    assert "span.serviceType" not in got[21][1].meta

    env, s = got[10]
    assert env == "prod-env"
    assert s.meta["span.serviceName"] == "pg:orders"
    assert s.meta["span.serviceURN"] == "urn:service:/pg:orders"
    assert s.meta["span.serviceType"] == "postgres"
    assert s.meta["card"] == "?"
    assert s.meta["error.stack"] == "?"

    _, s = got[11]
    assert s.meta["span.serviceType"] == "java"
    assert s.meta["span.serviceInstanceURN"] == "urn:service-instance:/websvc:/h1:42:77"
    assert s.meta["span.serviceURN"] == "urn:service:/websvc"

    _, s = got[20]
    assert s.name == "S3: My-Bucket"
    assert s.service == "aws.s3" and s.resource == "aws.s3" and s.type == "aws"
    assert s.meta["kel.service.identifiers"] == "arn:aws:s3:::my-bucket"
    assert s.meta["span.serviceURN"] == "urn:service:/arn:aws:s3:::my-bucket"
    assert s.meta["source"] == "open-telemetry"

    _, server = got[30]
    _, client = got[31]
    assert client.parentID == server.spanID == 30
    assert server.meta["span.serviceName"] == "shop.example"
    assert client.meta["span.serviceName"] == "orders"
    assert client.meta["span.serviceInstanceURN"] == "urn:service-instance:/orders:/orders-svc"
    assert client.meta["span.errorClass"] == "5xx"
    assert client.meta["span.serviceType"] == server.meta["span.serviceType"] == "traefik"
    # Per-span lines are debug lines: none at the info level.
    assert "[kel] Interpreting span" not in (Path(sh.out_path).read_text() + _log(sh))


def _log(sh):
    p = Path(sh.out_path).parent / "spanhub.log"
    return p.read_text(errors="replace") if p.exists() else ""


@pytest.mark.parametrize("version", ["v0.3", "v0.5"])
def test_cards_are_masked_on_the_other_routes_too(running, receiver, pb, version):
    sh, port, _ = running("  obfuscation:", "    credit_cards:", "      enabled: true")
    if version == "v0.3":
        body = json.dumps([[sp(5, 50, meta={"card": CARD})]]).encode()
        ctype = "application/json"
    else:
        strings = ["", "web", "op", "res", "card", CARD, "_sampling_priority_v1"]
        span = [1, 2, 3, 5, 50, 0, 1700000000000000000, 1000, 0, {4: 5}, {6: 2.0}, 0]
        body = msgpack.packb([strings, [[span]]])
        ctype = "application/msgpack"
    status, text, _ = post(port, f"/{version}/traces", body, content_type=ctype)
    assert status == 200, text
    assert sh.stop() == 0, sh.output()
    got = spans_by_id(pb, receiver)
    assert got[50][1].meta["card"] == "?"


# ---- intake proxies ---------------------------------------------------------------


def curl(url, *args, data=None):
    cmd = ["curl", "-s", "--noproxy", "*", "-o", "-", "-w", "\n%{http_code}", *args]
    if data is not None:
        cmd += ["--data-binary", "@-"]
    out = subprocess.run(cmd + [url], input=data, capture_output=True, timeout=60, check=True).stdout
    body, _, code = out.rpartition(b"\n")
    return int(code), body


def proxy_lines(receiver, extra=()):
    return [f"  profiling_zr_url: {receiver.url}/api/v2/profile",
            f"  debugger_zr_url: {receiver.url}/v1/input", *extra]


def test_profiles_go_to_the_intake_with_key_and_tags(running, receiver):
    receiver.set_script([{"path": "/api/v2/profile", "status": 202}])
    sh, port, _ = running(*proxy_lines(receiver))
    profile = bytes(range(256)) * 256  # 64 KiB
    code, _ = curl(f"http://127.0.0.1:{port}/profiling/v1/input?x=1", "-H", "Content-Type: application/octet-stream",
                   data=profile)
    assert code == 200
    req = receiver.wait_for_request(path="/api/v2/profile")
    assert req.header("kel-api-key") == API_KEY
    tags = req.header("X-Kelvane-Additional-Tags")
    assert tags.startswith("host:barhost,default_env:none,agent_version:")
    assert req.header("Via").startswith("spanhub ")
    assert req.query in ("", {}, None) or "x" not in str(req.query)
    assert req.raw_body == profile


@pytest.mark.parametrize("fargate", [True, False], ids=["ECS Fargate", "not Fargate"])
def test_on_ecs_fargate_the_proxies_tag_the_orchestrator(tmp_path, receiver, fargate):
    from cloud_standin import CloudStandin  # noqa: E402
    receiver.set_script([{"path": "/api/v2/profile", "status": 202}])
    env = {k: v for k, v in env_for(tmp_path).items() if not k.startswith(("AWS_", "ECS_"))}
    if fargate:
        env["AWS_EXECUTION_ENV"] = "AWS_ECS_FARGATE"
    with CloudStandin() as cloud:
        port = free_port()
        urls = cloud.endpoints("ecs_task", "ec2_metadata")["test_endpoints"]
        config = write_config(tmp_path, [
            f"api_key: {API_KEY}",
            "hostname: barhost",
            "cloud_provider_metadata: [aws]",
            "test_endpoints:", *[f"  {k}: {v}" for k, v in urls.items()],
            "apm_config:",
            f"  receiver_port: {port}",
            f"  apm_kel_url: {receiver.url}",
            f"  log_file: {tmp_path / 'spanhub.log'}",
            *proxy_lines(receiver),
        ])
        sh = Spanhub(tmp_path, config, env=env)
        try:
            def up():
                assert sh.proc.poll() is None, sh.output()
                try:
                    return get(port, "/info")[0] == 200
                except OSError:
                    return False
            poll(up, 30, "spanhub's /info")
            code, _ = curl(f"http://127.0.0.1:{port}/profiling/v1/input", data=b"p")
            assert code == 200
            tags = receiver.wait_for_request(path="/api/v2/profile").header("X-Kelvane-Additional-Tags")
            assert tags.endswith(",orchestrator:fargate_ecs") == fargate, tags
            assert "orchestrator:" in tags or not fargate
            assert (cloud.count("ecs_task", "/v2/metadata") >= 1) == fargate
        finally:
            sh.kill()


def test_a_dead_profiling_intake_gives_502(running, receiver):
    dead = free_port()
    sh, port, _ = running(f"  profiling_zr_url: http://127.0.0.1:{dead}/api/v2/profile")
    code, _ = curl(f"http://127.0.0.1:{port}/profiling/v1/input", data=b"p")
    assert code == 502
    sh.stop()
    assert "http: proxy error:" in sh.output() + _log(sh)


def test_debugger_data_keeps_its_query_and_gets_the_tags(running, receiver):
    sh, port, _ = running(*proxy_lines(receiver))
    code, _ = curl(f"http://127.0.0.1:{port}/debugger/v1/input?zrtags=a:b&x=1", data=b"{}")
    assert code == 200
    req = receiver.wait_for_request(path="/v1/input")
    assert req.header("kel-api-key") == API_KEY
    raw = req["query"] if isinstance(req.get("query"), str) else None
    from urllib.parse import parse_qs, urlencode  # noqa: E402
    q = parse_qs(raw) if raw is not None else {k: v if isinstance(v, list) else [v] for k, v in req.query.items()}
    assert q["x"] == ["1"]
    assert q["zrtags"][0].startswith("host:barhost,default_env:none,agent_version:")
    assert q["zrtags"][0].endswith(",a:b")


def test_security_events_go_to_their_path_with_the_key_and_are_limited(running, receiver):
    sh, port, _ = running(*proxy_lines(receiver), "appsec_config:", f"  appsec_zr_url: {receiver.url}")
    code, _ = curl(f"http://127.0.0.1:{port}/appsec/proxy/api/v2/events", "-H", "Content-Type: application/json",
                   data=b'{"e":1}')
    assert code == 200
    req = receiver.wait_for_request(path="/api/v2/events")
    assert req.header("Zr-Api-Key") == API_KEY
    assert req.header("Via").startswith("spanhub ")
    # Above the limit: not delivered.
    before = len(receiver.requests())
    code, body = curl(f"http://127.0.0.1:{port}/appsec/proxy/api/v2/events", data=b"x" * (6 << 20))
    assert code == 500
    json.loads(body)
    # A path that climbs out of the intake's path is refused, never sent with the key.
    for evil in ["/appsec/proxy/api/..%2f..%2f..%2fsecret", "/appsec/proxy/%2e%2e/%2e%2e/secret"]:
        code, _ = curl(f"http://127.0.0.1:{port}{evil}", "--path-as-is", data=b"{}")
        assert code == 400, evil
    assert len(receiver.requests()) == before


def test_security_events_disabled_get_405(running, receiver):
    sh, port, _ = running("appsec_config:", "  enabled: false")
    code, body = curl(f"http://127.0.0.1:{port}/appsec/proxy/api/v2/events", data=b"{}")
    assert code == 405
    assert json.loads(body) == "appsec agent disabled by configuration"


# ---- internal metrics ---------------------------------------------------------------


def base_config(tmp_path, receiver, port, statsd_lines):
    from test_spanhub import write_config
    return write_config(tmp_path, [
        f"api_key: {API_KEY}", "hostname: barhost", *statsd_lines, "apm_config:", "  enabled: true",
        f"  receiver_port: {port}", f"  apm_kel_url: {receiver.url}", f"  log_file: {tmp_path / 'spanhub.log'}"])


def test_metrics_over_a_unix_socket_when_the_port_is_0(tmp_path, receiver):
    from test_spanhub import Spanhub, get
    path = short_socket_path("zep.sock")
    sock = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
    sock.bind(str(path))
    sock.settimeout(0.2)
    try:
        port = free_port()
        config = base_config(tmp_path, receiver, port, ["zepstatsd_port: 0", f"zepstatsd_socket: {path}"])
        sh = Spanhub(tmp_path, config)

        def up():
            assert sh.proc.poll() is None, sh.output()
            try:
                return get(port, "/info")[0] == 200
            except OSError:
                return False

        poll(up, 30, "spanhub's /info")
        bad = [sp(7, 0)]  # a span ID of 0: the trace is dropped
        assert post(port, "/v0.4/traces", msgpack.packb([[sp(6, 60)], bad]))[0] == 200
        lines = []

        def seen(name):
            while True:
                try:
                    lines.extend(sock.recv(65536).decode().splitlines())
                except socket.timeout:
                    break
            return any(line.startswith(name) for line in lines)

        poll(lambda: seen("kelvane.spanhub.normalizer.traces_dropped"), 20, "the receiver's statistics")
        assert any(l.startswith("kelvane.spanhub.normalizer.traces_dropped:1|c|") and "reason:span_id_zero" in l
                   for l in lines), lines
        assert sh.stop() == 0, sh.output()
        seen("kelvane.spanhub.internal.process_payload_ms")
        for suffix in (".count:", ".max:", ".avg:"):
            assert any(l.startswith("kelvane.spanhub.internal.process_payload_ms" + suffix) for l in lines), lines
    finally:
        sock.close()
        path.unlink(missing_ok=True)


def test_no_metrics_address_is_fatal(tmp_path, receiver):
    from test_spanhub import env_for
    config = base_config(tmp_path, receiver, free_port(), ["zepstatsd_port: 0"])
    out = subprocess.run([str(SPANHUB), "-config", str(config), "-foreground"], capture_output=True, text=True,
                         timeout=60, env=env_for(tmp_path))
    assert out.returncode == 1
    log = (tmp_path / "spanhub.log").read_text() + out.stdout + out.stderr
    assert "zepstatsd_port is set to 0 and no alternative is available" in log


# ---- the host name from the agent program --------------------------------------------


def test_an_agent_path_with_a_quote_runs_the_agent_and_nothing_else(tmp_path, receiver):
    """In a host without a name and without network the shared host-name
    resolution finds nothing, and spanhub asks the agent program; its path
    holds a quote and shell words, which must stay a path."""
    from test_spanhub import env_for, write_config
    if subprocess.run(["unshare", "--uts", "--net", "true"], capture_output=True).returncode != 0:
        pytest.skip("unshare --uts --net is not permitted here")
    folder = tmp_path / "it's; touch pwned; '"
    folder.mkdir()
    agent = folder / "agent"
    argv_file = tmp_path / "argv.json"
    agent.write_text("#!/usr/bin/python3\nimport json, sys\n"
                     f"open({str(argv_file)!r}, 'w').write(json.dumps(sys.argv[1:]))\nprint('host-from-agent')\n")
    agent.chmod(0o755)
    log = tmp_path / "spanhub.log"
    config = write_config(tmp_path, [
        f"api_key: {API_KEY}", "cloud_provider_metadata: []", "log_level: debug", f"zepstatsd_port: {free_port()}",
        "apm_config:", "  enabled: true", f"  receiver_port: {free_port()}", f"  apm_kel_url: {receiver.url}",
        f"  log_file: {log}", f"  kel_agent_bin: {json.dumps(str(agent))}"])
    script = ('ip link set lo up && /usr/bin/python3 -c "import socket; socket.sethostname(\'\')" && '
              'exec "$0" -config "$1" -foreground')
    out = open(tmp_path / "spanhub.out", "w")
    proc = subprocess.Popen(["unshare", "--uts", "--net", "sh", "-c", script, str(SPANHUB), str(config)],
                            stdout=out, stderr=subprocess.STDOUT, env=env_for(tmp_path), cwd=tmp_path)
    try:
        def acquired():
            assert proc.poll() is None, (tmp_path / "spanhub.out").read_text() + (log.read_text() if log.exists() else "")
            return log.exists() and "Acquired hostname from core agent" in log.read_text(errors="replace")

        poll(acquired, 30, "the host name from the agent program")
        text = log.read_text(errors="replace")
        assert '"host-from-agent"' in text, text
        assert json.loads(argv_file.read_text()) == ["hostname"]
        assert not (tmp_path / "pwned").exists() and not (folder / "pwned").exists()
    finally:
        proc.terminate()
        try:
            proc.wait(timeout=30)
        finally:
            out.close()


# ---- the receiver's statistics table -------------------------------------------------


def test_many_tracer_languages_leave_the_statistics_table_bounded(tmp_path, receiver):
    """20,000 tracers that each name another language come and go: the table
    keeps 1,000 tag sets and counts the rest under "lang:other"; each set is
    published while it has traffic, once more with zeros, and then the table
    holds it no more."""
    import http.client
    from test_spanhub import Spanhub, get
    sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    try:
        sock.setsockopt(socket.SOL_SOCKET, 33, 16 << 20)  # SO_RCVBUFFORCE
    except OSError:
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 16 << 20)
    sock.bind(("127.0.0.1", 0))
    sock.settimeout(0.2)
    try:
        port = free_port()
        config = base_config(tmp_path, receiver, port, [f"zepstatsd_port: {sock.getsockname()[1]}"])
        sh = Spanhub(tmp_path, config)

        def up():
            assert sh.proc.poll() is None, sh.output()
            try:
                return get(port, "/info")[0] == 200
            except OSError:
                return False

        poll(up, 30, "spanhub's /info")
        conn = http.client.HTTPConnection("127.0.0.1", port, timeout=10)
        body = msgpack.packb([])
        for i in range(20000):
            conn.request("PUT", "/v0.4/traces", body=body,
                         headers={"Content-Type": "application/msgpack", "Zephrel-Meta-Lang": f"lang-{i}"})
            resp = conn.getresponse()
            resp.read()
            assert resp.status == 200, resp.status
        conn.close()

        # Each 10-second tick starts with the heartbeat; the tag sets of that
        # tick's publication follow it at once.
        ticks = [set()]
        beats = [time.monotonic()]
        other = []

        def languages_gone():
            while True:
                try:
                    data = sock.recv(1 << 16)
                except socket.timeout:
                    break
                for line in data.decode(errors="replace").splitlines():
                    if line.startswith("kelvane.spanhub.heartbeat:"):
                        ticks.append(set())
                        beats.append(time.monotonic())
                    elif line.startswith("kelvane.spanhub.receiver.payload_accepted:") and "lang:lang-" in line:
                        ticks[-1].add(line.split("lang:lang-")[1].split(",")[0].split("|")[0])
                    elif line.startswith("kelvane.spanhub.receiver.payload_accepted:") and "lang:other" in line:
                        other.append(line)
            assert sh.proc.poll() is None, sh.output()
            # A whole publication without them (the next heartbeat came, or
            # seconds have passed since its own), after one with them.
            whole = len(ticks) if time.monotonic() - beats[-1] > 3 else len(ticks) - 1
            seen = [i for i, t in enumerate(ticks) if t]
            return bool(seen) and any(not t for t in ticks[seen[-1] + 1:whole])

        poll(languages_gone, 60, "a publication without the languages that stopped sending")
        assert max(len(t) for t in ticks) == 1000
        assert other, "the 19,000 further tag sets were counted under lang:other"
        assert sh.stop() == 0, sh.output()
    finally:
        sock.close()


# ---- the caller's address -------------------------------------------------------------


def test_the_caller_address_is_appended_on_tcp_only(running, receiver, tmp_path):
    """Over TCP the caller's address goes at the end of "X-Forwarded-For"; a
    caller on the Unix socket has none, and the header goes on as it came."""
    path = short_socket_path("sh.sock")
    sh, port, _ = running(*proxy_lines(receiver), f"  receiver_socket: {path}")
    try:
        cases = [
            ([f"http://127.0.0.1:{port}/profiling/v1/input"], [], "127.0.0.1"),
            ([f"http://127.0.0.1:{port}/profiling/v1/input"], ["X-Forwarded-For: 10.0.0.1"], "10.0.0.1, 127.0.0.1"),
            (["--unix-socket", str(path), "http://localhost/profiling/v1/input"], ["X-Forwarded-For: 10.0.0.1"],
             "10.0.0.1"),
            (["--unix-socket", str(path), "http://localhost/profiling/v1/input"], [], None),
        ]
        for i, (target, headers, want) in enumerate(cases):
            args = [a for h in headers for a in ("-H", h)] + ["-H", f"X-Case: {i}"] + target[:-1]
            code, _ = curl(target[-1], *args, data=b"p")
            assert code == 200, (i, code)
            req = poll(lambda: next((r for r in receiver.requests(path="/api/v2/profile") if r.header("X-Case") == str(i)),
                                    None), 10, f"case {i} at the intake")
            assert req.header("X-Forwarded-For") == want, (i, req.header("X-Forwarded-For"))
    finally:
        path.unlink(missing_ok=True)
