"""End-to-end tests of the OTLP intake: `agent run` takes OTLP metrics and
traces over gRPC and HTTP, sends the metrics as series and sketches to the
test receiver and passes the traces on to `spanhub`'s internal port, which
posts them as spans. Both programs run from one kelvane.yaml. The clients are
python3-grpcio, curl and, when installed (test/otlp), the JS SDK. Every
agent here serves its telemetry page on a free port of its own, not the
machine-wide default (127.0.0.1:8888)."""

import json
import os
import socket
import shutil
import subprocess
import sys
import time
from pathlib import Path

import pytest

from test_agent import AGENT, API_KEY, Running, env_for, free_port, poll  # noqa: F401
from receiver_client import Receiver
from prom_text import problems

grpc = pytest.importorskip("grpc")

SOURCE = Path(os.environ.get("KELVANE_SOURCE", Path(__file__).resolve().parents[1]))
BIN = Path(os.environ.get("KELVANE_BIN", SOURCE / "build" / "bin"))
SPANHUB = BIN / "spanhub"
OTLP_PROTO = SOURCE / "proto" / "otlp"
KEL_PROTO = SOURCE / "proto" / "trace" / "kel"
PEER = SOURCE / "test" / "otlp"

pytestmark = pytest.mark.skipif(not AGENT.exists() or not SPANHUB.exists(), reason="agent or spanhub is not built")

TRACE_ROUTE = "/opentelemetry.proto.collector.trace.v1.TraceService/Export"
METRICS_ROUTE = "/opentelemetry.proto.collector.metrics.v1.MetricsService/Export"


@pytest.fixture(scope="module")
def pbs(tmp_path_factory):
    """The schemas' Python classes, generated with Debian's protoc."""
    out = tmp_path_factory.mktemp("pb")
    files = ["v1/common.proto", "v1/metrics.proto", "v1/trace.proto", "otlppb/common.proto", "otlppb/resource.proto",
             "otlppb/trace.proto", "otlppb/trace_service.proto"]
    subprocess.run(["protoc", f"-I{OTLP_PROTO}", f"--python_out={out}", *files], check=True)
    for d in ("v1", "otlppb"):
        (out / d / "__init__.py").write_text("")
    sys.path.insert(0, str(out))
    import v1.metrics_pb2 as metrics  # noqa: E402
    import v1.trace_pb2 as trace  # noqa: E402
    import otlppb.trace_service_pb2 as otlppb  # noqa: E402
    import v1.common_pb2 as common  # noqa: E402

    class P:
        pass

    p = P()
    COMMON.append(common)
    p.metrics, p.trace, p.otlppb, p.common = metrics, trace, otlppb, common
    return p


class Spanhub:
    def __init__(self, tmp_path, config):
        self.out_path = tmp_path / "spanhub.out"
        self.out = open(self.out_path, "w")
        self.proc = subprocess.Popen([str(SPANHUB), "-config", str(config), "-foreground"], stdout=self.out,
                                     stderr=subprocess.STDOUT, env=env_for(tmp_path))

    def output(self):
        return self.out_path.read_text(errors="replace")

    def kill(self):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()
        self.out.close()


def agent_yaml(tmp, rx, P, Q, R, T, *extra):
    return "\n".join([
        "hostname: e2e-host",
        f"api_key: {API_KEY}",
        f"log_file: {tmp / 'agent.log'}",
        f"run_path: {tmp}",
        f"expvar_port: {free_port()}",
        f"cmd_port: {free_port()}",
        f"zepstatsd_port: {free_port(socket.SOCK_DGRAM)}",
        f"kel_url: {rx.url}",
        "cloud_provider_metadata: []",
        "log_level: debug",
        "enable_payloads:",
        "  sketches: true",
        "  series: true",
        "apm_config:",
        "  enabled: true",
        f"  receiver_port: {T}",
        f"  apm_kel_url: {rx.url}",
        f"  log_file: {tmp / 'spanhub.log'}",
        "experimental:",
        "  otlp:",
        f"    grpc_port: {P}",
        f"    http_port: {Q}",
        f"    internal_traces_port: {R}",
        *extra,
        "",
    ])


@pytest.fixture(scope="module")
def stack(tmp_path_factory):
    """`agent run` (gRPC port P, HTTP port Q, telemetry page M) and spanhub (internal port R) from one kelvane.yaml."""
    tmp = tmp_path_factory.mktemp("otlp")
    P, Q, R, T, M = free_port(), free_port(), free_port(), free_port(), free_port()
    with Receiver() as rx:
        conf = tmp / "conf"
        conf.mkdir()
        (conf / "kelvane.yaml").write_text(agent_yaml(tmp, rx, P, Q, R, T, f"    telemetry_port: {M}"))
        sh = Spanhub(tmp, conf / "kelvane.yaml")
        agent = Running(tmp, conf)
        try:
            agent.wait_for_output("Starting Kelvane Agent v", 60)
            for port, who in ((P, "agent gRPC"), (Q, "agent HTTP"), (R, "spanhub internal"), (M, "telemetry")):
                poll(lambda port=port: port_open(port), 30, f"{who} port {port}")

            class S:
                pass

            s = S()
            s.P, s.Q, s.R, s.T, s.M, s.rx, s.agent, s.spanhub, s.tmp = P, Q, R, T, M, rx, agent, sh, tmp
            yield s
        finally:
            agent.kill()
            sh.kill()


def port_open(port):
    with socket.socket() as s:
        s.settimeout(0.5)
        return s.connect_ex(("127.0.0.1", port)) == 0


def call(port, route, body, timeout=10):
    with grpc.insecure_channel(f"127.0.0.1:{port}") as ch:
        fn = ch.unary_unary(route, request_serializer=lambda b: b, response_deserializer=lambda b: b)
        return fn(body, timeout=timeout)


def curl(url, body, content_type, *headers):
    extra = [a for h in headers for a in ("-H", h)]
    out = subprocess.run(["curl", "-s", "-o", "-", "-w", "\n%{http_code}", "-X", "POST", "-H",
                          f"Content-Type: {content_type}", *extra, "--data-binary", "@-", url],
                         input=body, capture_output=True, check=True, timeout=20)
    text, _, code = out.stdout.rpartition(b"\n")
    return int(code), text


COMMON = []


def kv(pbmod, key, value):
    a = COMMON[0].KeyValue(key=key)
    if isinstance(value, str):
        a.value.string_value = value
    else:
        a.value.int_value = value
    return a


def metrics_request(pbs, now):
    m = pbs.metrics
    req = m.ExportMetricsServiceRequest()
    rm = req.resource_metrics.add()
    rm.resource.attributes.append(kv(pbs.metrics, "service.name", "barsvc"))
    rm.resource.attributes.append(kv(pbs.metrics, "host.name", "otlp-host"))
    sm = rm.scope_metrics.add()
    sm.scope.name = "barlib"
    c = sm.metrics.add(name="otlp.e2e.counter")
    c.sum.aggregation_temporality = 1  # delta
    c.sum.is_monotonic = True
    p = c.sum.data_points.add(start_time_unix_nano=now - 10**9, time_unix_nano=now)
    p.as_int = 5
    g = sm.metrics.add(name="otlp.e2e.gauge")
    gp = g.gauge.data_points.add(time_unix_nano=now)
    gp.as_double = 42
    nan = g.gauge.data_points.add(time_unix_nano=now)
    nan.as_double = float("nan")
    h = sm.metrics.add(name="otlp.e2e.histogram")
    h.histogram.aggregation_temporality = 1
    hp = h.histogram.data_points.add(time_unix_nano=now, count=9, sum=30)
    hp.bucket_counts.extend([2, 3, 4])
    hp.explicit_bounds.extend([1, 5])
    return req


def series(rx, name):
    out = []
    for r in rx.requests(path="/api/v1/series"):
        for s in r.json().get("series", []):
            if s["metric"] == name:
                out.append(s)
    return out


def test_metrics_over_grpc_reach_the_receiver_as_series_and_sketches(stack, pbs):
    now = time.time_ns()
    call(stack.P, METRICS_ROUTE, metrics_request(pbs, now).SerializeToString())
    poll(lambda: series(stack.rx, "otlp.e2e.counter") and series(stack.rx, "otlp.e2e.gauge"), 30, "the OTLP series")
    counter = series(stack.rx, "otlp.e2e.counter")[0]
    assert counter["points"][0][1] == 5
    assert counter["type"] == "count"
    assert "service:barsvc" in counter["tags"]
    assert counter["host"] == "otlp-host"
    assert counter["points"][0][0] == now // 10**9  # whole seconds
    gauge = series(stack.rx, "otlp.e2e.gauge")
    # The NaN point is dropped; the 42 next to it is sent.
    assert [p[1] for s in gauge for p in s["points"]] == [42]
    poll(lambda: stack.rx.requests(path="/api/beta/sketches"), 30, "the histogram's sketch")


def test_metrics_over_http_json(stack):
    now = time.time_ns()
    body = json.dumps({"resourceMetrics": [{
        "resource": {"attributes": [{"key": "service.name", "value": {"stringValue": "barsvc"}}]},
        "scopeMetrics": [{"scope": {"name": "barlib"}, "metrics": [{
            "name": "otlp.e2e.json_gauge",
            "gauge": {"dataPoints": [{"timeUnixNano": str(now), "asDouble": 42}]}}]}]}]}).encode()
    code, _ = curl(f"http://127.0.0.1:{stack.Q}/v1/metrics", body, "application/json")
    assert code == 200
    poll(lambda: series(stack.rx, "otlp.e2e.json_gauge"), 30, "the JSON gauge")
    assert series(stack.rx, "otlp.e2e.json_gauge")[0]["points"][0][1] == 42


def test_metrics_over_http_gzip(stack, pbs):
    import gzip
    now = time.time_ns()
    req = pbs.metrics.ExportMetricsServiceRequest()
    rm = req.resource_metrics.add()
    rm.resource.attributes.append(kv(pbs.common, "service.name", "barsvc"))
    m = rm.scope_metrics.add().metrics.add(name="otlp.e2e.gzip_gauge")
    m.gauge.data_points.add(time_unix_nano=now, as_double=7)
    packed = gzip.compress(req.SerializeToString())
    url = f"http://127.0.0.1:{stack.Q}/v1/metrics"
    code, _ = curl(url, packed, "application/x-protobuf", "Content-Encoding: gzip")
    assert code == 200
    poll(lambda: series(stack.rx, "otlp.e2e.gzip_gauge"), 30, "the gzip gauge")
    code, text = curl(url, packed[:-8], "application/x-protobuf", "Content-Encoding: gzip")
    assert (code, text) == (400, b"unexpected EOF\n")


def test_a_point_with_10000_attributes_leaves_with_256_tags(stack, pbs):
    now = time.time_ns()
    req = pbs.metrics.ExportMetricsServiceRequest()
    rm = req.resource_metrics.add()
    rm.resource.attributes.append(kv(pbs.common, "service.name", "barsvc"))
    m = rm.scope_metrics.add().metrics.add(name="otlp.e2e.wide_gauge")
    p = m.gauge.data_points.add(time_unix_nano=now, as_double=1)
    for i in range(10000):
        p.attributes.append(kv(pbs.common, f"k{i}", "v"))
    assert call(stack.P, METRICS_ROUTE, req.SerializeToString()) == b""
    got = poll(lambda: series(stack.rx, "otlp.e2e.wide_gauge"), 30, "the wide gauge")
    tags = got[0]["tags"]
    assert len(tags) == 256, len(tags)
    assert "k0:v" in tags and "service:barsvc" in tags and "k9999:v" not in tags
    stack.agent.wait_for_output("Truncating the tags of OTLP series that carry too many", 30)
    out = subprocess.run(["curl", "-s", f"http://127.0.0.1:{stack.M}/metrics"], capture_output=True, text=True,
                         timeout=10)
    counts = {line.split("{")[0]: float(line.rsplit(" ", 1)[1]) for line in out.stdout.splitlines()
              if line.startswith("otelcol_exporter_truncated")}
    assert counts["otelcol_exporter_truncated_tag_series"] >= 1
    assert counts["otelcol_exporter_truncated_tags"] >= 10001 - 256
    assert problems(out.stdout) == [], problems(out.stdout)


def trace_request(pbs, trace_id, lib="barlib"):
    t = pbs.trace
    req = t.ExportTraceServiceRequest()
    rs = req.resource_spans.add()
    rs.resource.attributes.append(kv(t, "service.name", "barsvc"))
    ss = rs.scope_spans.add()
    ss.scope.name = lib
    now = time.time_ns()
    server = ss.spans.add(trace_id=trace_id, span_id=bytes.fromhex("0102030405060708"), name="GET /users", kind=2,
                          start_time_unix_nano=now - 5 * 10**6, end_time_unix_nano=now)
    server.attributes.append(kv(t, "http.method", "GET"))
    server.attributes.append(kv(t, "http.route", "/users"))
    client = ss.spans.add(trace_id=trace_id, span_id=bytes.fromhex("1112131415161718"),
                          parent_span_id=bytes.fromhex("0102030405060708"), name="redis GET", kind=3,
                          start_time_unix_nano=now - 4 * 10**6, end_time_unix_nano=now - 10**6)
    client.attributes.append(kv(t, "db.system", "redis"))
    client.status.code = 2
    ev = client.events.add(name="exception", time_unix_nano=now - 2 * 10**6)
    ev.attributes.append(kv(t, "exception.message", "boom"))
    return req


def spans_text(rx):
    out = []
    for r in rx.requests(path="/api/v0.2/traces"):
        dec = subprocess.run(["protoc", f"-I{KEL_PROTO}", "--decode=model.TracePayload", "trace_payload.proto"],
                             input=r.body, capture_output=True, check=True, cwd=KEL_PROTO)
        out.append(dec.stdout.decode())
    return "".join(out)


@pytest.mark.parametrize("road", ["grpc", "http/protobuf", "http/json"])
def test_traces_pass_through_the_agent_to_spanhub(stack, pbs, road):
    trace_id = os.urandom(16)
    req = trace_request(pbs, trace_id)
    if road == "grpc":
        call(stack.P, TRACE_ROUTE, req.SerializeToString())
    elif road == "http/protobuf":
        code, _ = curl(f"http://127.0.0.1:{stack.Q}/v1/traces", req.SerializeToString(), "application/x-protobuf")
        assert code == 200
    else:
        from google.protobuf import json_format
        j = json_format.MessageToDict(req)
        for rs in j["resourceSpans"]:
            for ss in rs["scopeSpans"]:
                for sp in ss["spans"]:
                    for k in ("traceId", "spanId", "parentSpanId"):
                        if k in sp:
                            import base64
                            sp[k] = base64.b64decode(sp[k]).hex()
        code, _ = curl(f"http://127.0.0.1:{stack.Q}/v1/traces", json.dumps(j).encode(), "application/json")
        assert code == 200
    hexid = trace_id.hex()
    poll(lambda: hexid in spans_text(stack.rx), 60, f"the spans of trace {hexid}")
    text = spans_text(stack.rx)
    assert 'name: "barlib.server"' in text
    assert 'resource: "GET /users"' in text
    assert 'type: "web"' in text
    assert 'name: "barlib.client"' in text
    assert 'type: "cache"' in text
    assert "error: 1" in text
    assert 'value: "boom"' in text


def big_json_body(size, base):
    """An OTLP/JSON trace body of at least `size` bytes: spans numbered base, base+1, ... in traces of 100 spans,
    in three resources; returns the body and the span count."""
    parts, n, total = [], 0, 0
    per = size // 3 + 1
    for r in range(3):
        spans, got = [], 0
        while got < per:
            sid = base + n
            sp = json.dumps({"traceId": f"{sid // 100:032x}", "spanId": f"{sid:016x}", "name": f"GET /users/{n}",
                             "kind": 2, "startTimeUnixNano": str(time.time_ns() - 10**6),
                             "endTimeUnixNano": str(time.time_ns()),
                             "attributes": [{"key": "http.method", "value": {"stringValue": "GET"}}]})
            spans.append(sp)
            got += len(sp) + 1
            n += 1
        total += got
        parts.append('{"resource":{"attributes":[{"key":"service.name","value":{"stringValue":"bigsvc%d"}}]},'
                     '"scopeSpans":[{"scope":{"name":"biglib"},"spans":[%s]}]}' % (r, ",".join(spans)))
    return ('{"resourceSpans":[' + ",".join(parts) + "]}").encode(), n


class SpanIDs:
    """The span IDs in [lo, hi) of the trace payloads the receiver got, each payload decoded once."""

    def __init__(self, rx, lo, hi):
        self.rx, self.lo, self.hi, self.next, self.ids = rx, lo, hi, 0, set()

    def count(self):
        import re
        for r in self.rx.requests(since=self.next, path="/api/v0.2/traces"):
            self.next = max(self.next, r.index + 1)
            dec = subprocess.run(["protoc", f"-I{KEL_PROTO}", "--decode=model.TracePayload", "trace_payload.proto"],
                                 input=r.body, capture_output=True, check=True, cwd=KEL_PROTO)
            self.ids.update(i for i in map(int, re.findall(rb"spanID: (\d+)", dec.stdout)) if self.lo <= i < self.hi)
        return len(self.ids)


def test_a_13_mib_json_body_reaches_spanhub_whole(stack):
    """spanhub's internal port takes 4 MiB a request; the agent takes 20 MiB bodies: every span of one arrives."""
    base = int.from_bytes(os.urandom(3), "big") << 32
    body, n = big_json_body(13 << 20, base)
    assert len(body) >= 13 << 20
    code, text = curl(f"http://127.0.0.1:{stack.Q}/v1/traces", body, "application/json")
    assert code == 200, text
    got = SpanIDs(stack.rx, base, base + n)
    poll(lambda: got.count() == n, 180, f"the {n} spans of the 13 MiB body")
    assert "Dropping data" not in stack.agent.output()


def test_bad_input_gets_clear_statuses_and_leaves_both_programs_alive(stack):
    code, _ = curl(f"http://127.0.0.1:{stack.Q}/v1/traces", b"hello", "text/plain")
    assert code == 415
    code, _ = curl(f"http://127.0.0.1:{stack.Q}/v1/traces", b"\x0a\xff\x01", "application/x-protobuf")
    assert code == 400
    code, _ = curl(f"http://127.0.0.1:{stack.Q}/v1/metrics", b'{"resourceMetrics": [', "application/json")
    assert code == 400
    with pytest.raises(grpc.RpcError) as e:
        call(stack.P, TRACE_ROUTE, b"\x0a\xff\xff\xff\xff\x0f")
    assert e.value.code() == grpc.StatusCode.INTERNAL
    with pytest.raises(grpc.RpcError) as e:
        call(stack.P, TRACE_ROUTE, b"\x0a" + b"\x80\x80\x80\x03" + b"\0" * (5 << 20))
    assert e.value.code() == grpc.StatusCode.RESOURCE_EXHAUSTED
    with pytest.raises(grpc.RpcError) as e:
        call(stack.R, "/otlppb.TraceService/Export", b"")
    assert e.value.code() == grpc.StatusCode.UNIMPLEMENTED
    # The pipeline's telemetry counts what it took.
    out = subprocess.run(["curl", "-s", f"http://127.0.0.1:{stack.M}/metrics"], capture_output=True, text=True,
                         timeout=10)
    assert "otelcol_receiver_accepted_spans" in out.stdout
    # One family a name, its series under it: a scraper takes the page.
    assert problems(out.stdout) == [], problems(out.stdout)
    refused = {line.split("{")[1].split("}")[0]: float(line.rsplit(" ", 1)[1])
               for line in out.stdout.splitlines() if line.startswith("otelcol_receiver_refused_requests")}
    assert refused['reason="unsupported_media_type"'] >= 1
    assert refused['reason="bad_request"'] >= 2
    assert refused['reason="grpc"'] >= 2  # the undecodable call and the oversized one
    assert stack.agent.proc.poll() is None
    assert stack.spanhub.proc.poll() is None


@pytest.mark.parametrize("head_kib", [9, 100, 1024])
def test_an_oversized_head_is_answered_431_and_the_page_counts_the_connections(stack, head_kib):
    with socket.create_connection(("127.0.0.1", stack.Q), timeout=10) as s:
        try:
            s.sendall(b"POST /v1/traces HTTP/1.1\r\nHost: x\r\nX-Big: " + b"a" * (head_kib << 10) + b"\r\n\r\n")
        except (BrokenPipeError, ConnectionResetError):
            pass  # answered and closed before the whole head was in
        got = b""
        try:
            while chunk := s.recv(4096):
                got += chunk
        except ConnectionResetError:
            pass
    assert got.split(b"\r\n", 1)[0] == b"HTTP/1.1 431 Request Header Fields Too Large", got[:200]
    out = subprocess.run(["curl", "-s", f"http://127.0.0.1:{stack.M}/metrics"], capture_output=True, text=True,
                         timeout=10)
    for name in ("otelcol_receiver_refused_connections", "otelcol_receiver_accept_failures"):
        assert f'{name}{{receiver="otlp",transport="http"}} 0' in out.stdout, out.stdout
    assert stack.agent.proc.poll() is None


@pytest.mark.parametrize("depth", [50_000, 1_000_000])
@pytest.mark.parametrize("path", ["/v1/metrics", "/v1/traces"])
def test_deeply_nested_json_is_refused_and_the_agent_lives(stack, path, depth):
    """No token, a body of nothing but "[": refused before it is parsed."""
    code, text = curl(f"http://127.0.0.1:{stack.Q}{path}", b"[" * depth, "application/json")
    assert (code, text) == (400, b"JSON nested deeper than 100 levels\n")
    code, text = curl(f"http://127.0.0.1:{stack.Q}{path}", b"[" * depth + b"]" * depth, "application/json")
    assert code == 400
    assert stack.agent.proc.poll() is None
    # and it still takes a good body
    code, _ = curl(f"http://127.0.0.1:{stack.Q}/v1/metrics", b'{"resourceMetrics":[]}', "application/json")
    assert code == 200


def test_a_taken_telemetry_port_leaves_the_intakes_up(tmp_path, pbs):
    """Another socket holds the telemetry page's port: the error is logged,
    OTLP over gRPC and HTTP answers all the same."""
    holder = socket.socket()
    holder.bind(("127.0.0.1", 0))
    holder.listen(1)
    W = holder.getsockname()[1]
    P, Q, R, T = free_port(), free_port(), free_port(), free_port()
    try:
        with Receiver() as rx:
            conf = tmp_path / "conf"
            conf.mkdir()
            (conf / "kelvane.yaml").write_text(agent_yaml(tmp_path, rx, P, Q, R, T, f"    telemetry_port: {W}"))
            agent = Running(tmp_path, conf)
            try:
                agent.wait_for_output("Cannot serve the OTLP pipeline's telemetry", 60)
                for port in (P, Q):
                    poll(lambda port=port: port_open(port), 30, f"OTLP port {port}")
                assert call(P, METRICS_ROUTE, metrics_request(pbs, time.time_ns()).SerializeToString()) == b""
                code, _ = curl(f"http://127.0.0.1:{Q}/v1/metrics", b'{"resourceMetrics":[]}', "application/json")
                assert code == 200
                assert "Error running the OTLP pipeline" not in agent.output()
                assert agent.proc.poll() is None
            finally:
                agent.kill()
    finally:
        holder.close()


def hold(port):
    """Listening sockets on 127.0.0.1 and, when there is one, ::1 at `port`,
    as another program holding it would have them."""
    held = []
    for family, host in ((socket.AF_INET, "127.0.0.1"), (socket.AF_INET6, "::1")):
        s = socket.socket(family)
        try:
            s.bind((host, port))
            s.listen(1)
            held.append(s)
        except OSError:
            s.close()
            if family == socket.AF_INET:
                raise
    return held


@pytest.mark.parametrize("held", ["grpc", "http"])
def test_an_intake_whose_port_is_held_leaves_the_other_one_up(tmp_path, pbs, held):
    """Another program holds one intake's port, and the telemetry page is
    set to the other intake's port: that other intake still serves (it
    starts before the page), and the log says which intake could not."""
    P, Q, R, T = free_port(), free_port(), free_port(), free_port()
    taken, free = (P, Q) if held == "grpc" else (Q, P)
    holders = hold(taken)
    try:
        with Receiver() as rx:
            conf = tmp_path / "conf"
            conf.mkdir()
            (conf / "kelvane.yaml").write_text(agent_yaml(tmp_path, rx, P, Q, R, T, f"    telemetry_port: {free}"))
            agent = Running(tmp_path, conf)
            try:
                name = "gRPC" if held == "grpc" else "HTTP"
                agent.wait_for_output(f"Cannot start the OTLP {name} intake on localhost:{taken}", 60)
                poll(lambda: port_open(free), 30, f"OTLP port {free}")
                if held == "grpc":
                    code, _ = curl(f"http://127.0.0.1:{Q}/v1/metrics", b'{"resourceMetrics":[]}', "application/json")
                    assert code == 200
                else:
                    assert call(P, METRICS_ROUTE, metrics_request(pbs, time.time_ns()).SerializeToString()) == b""
                out = agent.output()
                assert "Cannot serve the OTLP pipeline's telemetry" in out
                assert "Error running the OTLP pipeline" not in out
                assert agent.proc.poll() is None
            finally:
                agent.kill()
    finally:
        for s in holders:
            s.close()


def test_open_telemetry_route(stack, pbs):
    url = f"http://127.0.0.1:{stack.T}/open-telemetry"
    code, text = curl(url, b"{}", "application/json")
    assert code == 415
    assert b"OpenTelemetry only supports application/x-protobuf" in text
    code, text = curl(url, b"", "application/x-protobuf")
    assert (code, text) == (200, b"OK\n")
    code, _ = curl(url, b"\x0a\xff\x01", "application/x-protobuf")
    assert code == 400
    # A real export: its spans are posted with "source" openTelemetry.
    req = trace_request(pbs, os.urandom(16), lib="otel-lib")
    code, text = curl(url, req.SerializeToString(), "application/x-protobuf")
    assert (code, text) == (200, b"OK\n")
    poll(lambda: 'value: "otel-lib"' in spans_text(stack.rx), 60, "the /open-telemetry spans")
    assert stack.spanhub.proc.poll() is None


NODE = shutil.which("node") or shutil.which("nodejs")
needs_sdk = pytest.mark.skipif(NODE is None or not (PEER / "node_modules" / "@opentelemetry" / "sdk-trace-node").is_dir(),
                               reason="the JS SDK is not installed (npm ci --prefix test/otlp)")


def peer(*args):
    out = subprocess.run([NODE, str(PEER / "peer.js"), *args], capture_output=True, text=True, timeout=60)
    assert out.returncode == 0, out.stderr
    return json.loads(out.stdout.strip().splitlines()[-1])


def sdk_base(stack, protocol):
    return f"http://127.0.0.1:{stack.P}" if protocol == "grpc" else f"http://127.0.0.1:{stack.Q}"


@needs_sdk
@pytest.mark.parametrize("protocol", ["grpc", "http/protobuf", "http/json"])
def test_js_sdk_traces(stack, protocol):
    ids = peer("traces", protocol, sdk_base(stack, protocol), "3")
    assert len(ids) == 3
    poll(lambda: all(i in spans_text(stack.rx) for i in ids), 60, f"the SDK's traces over {protocol}")
    text = spans_text(stack.rx)
    for i in ids:
        assert f'value: "{i}"' in text  # "otlp.trace_id"
    assert 'name: "barlib.server"' in text and 'resource: "GET /users"' in text and 'type: "web"' in text
    assert 'name: "barlib.client"' in text and 'type: "cache"' in text and "error: 1" in text
    assert 'value: "boom"' in text


@needs_sdk
@pytest.mark.parametrize("protocol", ["grpc", "http/protobuf", "http/json"])
def test_js_sdk_metrics(stack, protocol):
    prefix = "otlp.js." + protocol.replace("/", "_")
    peer("metrics", protocol, sdk_base(stack, protocol), prefix)
    poll(lambda: series(stack.rx, f"{prefix}.counter") and series(stack.rx, f"{prefix}.gauge"), 30,
         f"the SDK's series over {protocol}")
    counter = series(stack.rx, f"{prefix}.counter")
    assert [p[1] for s in counter for p in s["points"]] == [5]
    assert "service:barsvc" in counter[0]["tags"]
    assert [p[1] for s in series(stack.rx, f"{prefix}.gauge") for p in s["points"]] == [42]
    poll(lambda: stack.rx.requests(path="/api/beta/sketches"), 30, "a sketch")
