"""End-to-end tests of the `spanhub` program: its flags, the trace intake on
a real port (curl and python3-msgpack as tracers), the posts it makes to the
local test receiver (decoded with protoc and python3-msgpack), the "/info"
and "/debug/vars" pages, the info flag and its internal metrics over UDP."""

import gzip
import hashlib
import json
import os
import re
import shutil
import signal
import socket
import subprocess
import sys
import time
import urllib.error
import urllib.request
from pathlib import Path

import msgpack
import pytest

SOURCE = Path(os.environ.get("KELVANE_SOURCE", Path(__file__).resolve().parents[1]))
BIN = Path(os.environ.get("KELVANE_BIN", SOURCE / "build" / "bin"))
SPANHUB = BIN / "spanhub"
KEL_PROTO = SOURCE / "proto" / "trace" / "kel"
sys.path.insert(0, str(SOURCE / "tools"))

from receiver_client import Receiver, poll  # noqa: E402
from ports import free_port  # noqa: E402,F401
from programs import stop_program  # noqa: E402

API_KEY = "0123456789abcdef0123456789abcdef"
OPENER = urllib.request.build_opener(urllib.request.ProxyHandler({}))
KEY_TEXT = "you must specify an API Key, either via a configuration file or the KEL_API_KEY env var"

pytestmark = pytest.mark.skipif(not SPANHUB.exists(), reason=f"{SPANHUB} is not built")


def env_for(tmp_path):
    env = {k: v for k, v in os.environ.items()
           if not k.startswith(("KEL_", "ZR_")) and k not in ("NOTIFY_SOCKET", "INVOCATION_ID")}
    env["KELVANE_SERVICE_ROOT"] = str(tmp_path / "services")
    return env


def write_config(tmp_path, lines):
    path = tmp_path / "kelvane.yaml"
    path.write_text("\n".join(lines) + "\n")
    return path


def spanhub(tmp_path, *args, timeout=60):
    return subprocess.run([str(SPANHUB), *args], capture_output=True, text=True, timeout=timeout,
                          env=env_for(tmp_path))


def span(trace_id, span_id, parent=0, name="web.request", resource="GET /"):
    return {"service": "web", "name": name, "resource": resource, "trace_id": trace_id, "span_id": span_id,
            "parent_id": parent, "start": 1700000000000000000, "duration": 1500000, "error": 0,
            "meta": {"http.method": "GET"}, "metrics": {"_sampling_priority_v1": 1.0}, "type": "web"}


TWO_TRACES = [[span(11, 1), span(11, 2, parent=1, name="db.query", resource="SELECT 1")], [span(22, 3)]]


def post(port, path, body, content_type="application/msgpack", headers=None):
    req = urllib.request.Request(f"http://127.0.0.1:{port}{path}", data=body, method="POST")
    req.add_header("Content-Type", content_type)
    for k, v in (headers or {}).items():
        req.add_header(k, v)
    try:
        with OPENER.open(req, timeout=10) as resp:
            return resp.status, resp.read(), dict(resp.headers)
    except urllib.error.HTTPError as e:
        return e.code, e.read(), dict(e.headers)


def get(port, path):
    with OPENER.open(f"http://127.0.0.1:{port}{path}", timeout=10) as resp:
        return resp.status, resp.read(), dict(resp.headers)


class Spanhub:
    """`spanhub -foreground` in the background, its output in a file."""

    def __init__(self, tmp_path, config, args=(), env=None):
        self.out_path = tmp_path / "spanhub.out"
        self.out = open(self.out_path, "w")
        self.proc = subprocess.Popen([str(SPANHUB), "-config", str(config), "-foreground", *args], stdout=self.out,
                                     stderr=subprocess.STDOUT, env=env or env_for(tmp_path))

    def output(self):
        return self.out_path.read_text(errors="replace")

    def stop(self, sig=signal.SIGTERM, timeout=30):
        try:
            return stop_program(self.proc, sig, timeout, "spanhub")
        finally:
            self.out.close()

    def kill(self):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()
        self.out.close()


@pytest.fixture
def receiver():
    with Receiver() as rx:
        yield rx


@pytest.fixture
def statsd():
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.bind(("127.0.0.1", 0))
    s.settimeout(0.2)
    yield s
    s.close()


@pytest.fixture
def running(tmp_path, receiver, statsd):
    """A spanhub posting to the test receiver; yields (process, port, config)."""
    started = []

    def start(*extra_lines, args=()):
        port = free_port()
        config = write_config(tmp_path, [
            f"api_key: {API_KEY}",
            "hostname: barhost",
            "cloud_provider_metadata: []",
            f"log_file: {tmp_path / 'agent.log'}",
            f"zepstatsd_port: {statsd.getsockname()[1]}",
            "apm_config:",
            "  enabled: true",
            f"  receiver_port: {port}",
            f"  apm_kel_url: {receiver.url}",
            f"  log_file: {tmp_path / 'spanhub.log'}",
            *extra_lines,
        ])
        sh = Spanhub(tmp_path, config, args)
        started.append(sh)

        def up():
            if sh.proc.poll() is not None:
                raise AssertionError(f"spanhub exited with {sh.proc.returncode}: {sh.output()}")
            try:
                return get(port, "/info")[0] == 200
            except OSError:
                return False

        poll(up, 30, "spanhub's /info")
        return sh, port, config

    yield start
    for sh in started:
        sh.kill()


def decode_trace_payload(body):
    out = subprocess.run(["protoc", "-I" + str(KEL_PROTO), "--decode=model.TracePayload", "trace_payload.proto"],
                         input=body, capture_output=True, check=True, cwd=KEL_PROTO)
    return out.stdout.decode()


# ---- flags -----------------------------------------------------------------------


def test_version_needs_no_configuration(tmp_path):
    p = spanhub(tmp_path, "-version", "-config", str(tmp_path / "missing.yaml"))
    assert p.returncode == 0, p.stderr
    assert p.stdout.startswith("Version: "), p.stdout


@pytest.mark.parametrize("args", [
    ["-install-service", "-start-service"],
    ["--uninstall-service", "-stop-service=true"],
])
def test_two_service_flags_are_incompatible(tmp_path, args):
    p = spanhub(tmp_path, *args)
    assert p.returncode == 0
    assert p.stdout == "Incompatible options chosen\n"
    assert not (tmp_path / "services").exists()


def test_foreground_with_install_installs_nothing_and_keyless_config_waits_then_exits_0(tmp_path):
    config = write_config(tmp_path, ["hostname: barhost"])
    start = time.monotonic()
    p = spanhub(tmp_path, "-config", str(config), "-foreground", "-install-service")
    assert p.returncode == 0, p.stderr
    assert p.stdout == KEY_TEXT + "\n"
    assert time.monotonic() - start >= 4.5
    assert not (tmp_path / "services" / "kelvane-spanhub").exists()


def test_install_then_install_again_and_remove(tmp_path):
    p = spanhub(tmp_path, "-install-service")
    assert p.stdout.startswith("exepath: "), p.stdout
    assert (tmp_path / "services" / "kelvane-spanhub").is_dir()
    again = spanhub(tmp_path, "-install-service")
    assert "Error installing service service kelvane-spanhub already exists" in again.stdout
    assert spanhub(tmp_path, "-uninstall-service").stdout == ""
    gone = spanhub(tmp_path, "-uninstall-service")
    assert gone.stdout == "Error removing service service kelvane-spanhub is not installed\n"


def test_unknown_flag_fails_with_usage_and_help_asks_for_it(tmp_path):
    p = spanhub(tmp_path, "-nope")
    assert p.returncode == 2
    assert "flag provided but not defined: -nope" in p.stderr
    assert "-memprofile file" in p.stderr
    p = spanhub(tmp_path, "-h")
    assert p.returncode == 0
    assert p.stderr.startswith("Usage of spanhub:\n")
    assert "-memprofile file" in p.stderr


def test_a_pid_file_that_cannot_be_written_is_logged_before_the_exit(tmp_path):
    (tmp_path / "file").write_text("")
    config = write_config(tmp_path, [
        f"api_key: {API_KEY}",
        "hostname: barhost",
        "apm_config:",
        f"  receiver_port: {free_port()}",
        f"  log_file: {tmp_path / 'spanhub.log'}",
    ])
    # The line comes from the loggers' own task: several runs, as it was
    # lost on some of them.
    for _ in range(3):
        p = spanhub(tmp_path, "-config", str(config), "-foreground", "-pid", str(tmp_path / "file" / "x.pid"))
        assert p.returncode == 1, p.stdout + p.stderr
        assert "Error writing PID file, exiting: mkdir " in p.stdout, p.stdout
        assert "Error writing PID file, exiting: mkdir " in (tmp_path / "spanhub.log").read_text()
        (tmp_path / "spanhub.log").unlink()


# ---- intake to receiver ----------------------------------------------------------


def test_v04_traces_reach_the_receiver_after_sigterm(running, receiver, statsd):
    sh, port, _ = running()
    status, body, headers = post(port, "/v0.4/traces", msgpack.packb(TWO_TRACES),
                                 headers={"X-Kelvane-Trace-Count": "2", "Zephrel-Meta-Lang": "python"})
    assert status == 200, body
    assert json.loads(body) == {"rate_by_service": {}}
    assert headers["Content-Type"] == "application/json"
    assert sh.stop() == 0, sh.output()

    posts = receiver.requests(path="/api/v0.2/traces")
    assert len(posts) == 1
    req = posts[0]
    assert req.header("Content-Type") == "application/x-protobuf"
    assert req.header("Content-Encoding") == "gzip"
    assert req.header("kel-api-key") == API_KEY
    assert req.header("User-Agent").startswith("Kelvane Spanhub-")
    assert req.header("X-Kelvane-Reported-Languages") is not None
    assert gzip.decompress(req.raw_body) == req.body
    text = decode_trace_payload(req.body)
    assert 'hostName: "barhost"' in text
    assert 'env: "none"' in text
    assert text.count("spans {") == 3
    assert text.count("traceID: 11") == 3  # the trace and its two spans
    assert 'resource: "SELECT 1"' in text

    # The started count went to the zepstatsd port.
    def started():
        try:
            data = statsd.recv(65536).decode()
        except socket.timeout:
            return None
        return data if data.startswith("kelvane.spanhub.started:1|c|#version:") else None

    assert poll(started, 10, "the started count")


def test_debug_vars_count_what_the_intake_accepted_and_processed(running):
    _, port, _ = running()
    assert post(port, "/v0.4/traces", msgpack.packb(TWO_TRACES))[0] == 200
    assert post(port, "/v0.4/traces", b"\xc1")[0] == 400  # not decoded: not accepted

    def intake():
        totals = json.loads(get(port, "/debug/vars")[1])["intake"]
        return totals if totals["SpansProcessed"] == 3 else None

    totals = poll(intake, 10, "the processed spans")
    assert totals["PayloadsAccepted"] == 1
    assert totals["PayloadsProcessed"] == 1
    assert totals["TracesAccepted"] == 2
    assert totals["SpansAccepted"] == 3
    assert totals["PayloadsRefused"] == 0
    assert totals["BytesAccepted"] == len(msgpack.packb(TWO_TRACES))


def test_v06_stats_are_posted_as_client_computed_msgpack(running, receiver):
    sh, port, _ = running()
    stats = {"Hostname": "h", "Env": "prod", "Version": "1.0", "Lang": "ignored", "Stats": [{
        "Start": 1700000000000000000, "Duration": 10000000000, "Stats": [
            {"Service": "web", "Name": "web.request", "Resource": "GET /", "HTTPStatusCode": 200, "Type": "web",
             "Hits": 5, "Errors": 1, "Duration": 12345, "OkSummary": b"", "ErrorSummary": b"", "TopLevelHits": 5}]}]}
    status, body, _ = post(port, "/v0.6/stats", msgpack.packb(stats), headers={"Zephrel-Meta-Lang": "go",
                                                                              "Zephrel-Meta-Tracer-Version": "1.2"})
    assert status == 200, body
    assert body == b""
    poll(lambda: receiver.requests(path="/api/v0.2/stats"), 20, "a stats post")
    req = receiver.requests(path="/api/v0.2/stats")[0]
    assert req.header("Content-Type") == "application/msgpack"
    assert req.header("Content-Encoding") == "gzip"
    doc = msgpack.unpackb(req.body, raw=False)
    assert doc["ClientComputed"] is True
    assert doc["AgentHostname"] == "barhost"
    client = doc["Stats"][0]
    assert (client["Lang"], client["TracerVersion"], client["Env"]) == ("go", "1.2", "prod")
    assert client["Stats"][0]["Stats"][0]["Hits"] == 5
    assert sh.stop() == 0


def test_error_answers_and_the_server_stays_up(running):
    sh, port, _ = running("  max_payload_size: 2048")
    cases = [
        ("/v0.2/traces", msgpack.packb(TWO_TRACES), "application/msgpack", 415,
         b'unsupported media type: "application/msgpack"\n'),
        ("/v0.5/traces", msgpack.packb([["web"], [[[0] * 12]]])[:-3], "application/msgpack", 400, None),
        ("/v0.4/traces", b"\x91" + b"\x90" * 2048, "application/msgpack", 413, b"payload-too-large\n"),
        ("/v0.4/traces", b"[[{\"service\": 3}]]", "application/json", 400, None),
        ("/v0.6/stats", b"", "application/msgpack", 400, b"unexpected-eof\n"),
        # Cut in a map, and in a list element: the stream's end of input.
        ("/v0.6/stats", b"\x8c\xa8Hostname\xa3ab", "application/msgpack", 400, b"unexpected-eof\n"),
        ("/v0.6/stats", b"\x81\xa5Stats\x91\x84\xa5Start\xcf\x00\x01", "application/msgpack", 400,
         b"unexpected-eof\n"),
    ]
    for path, body, ctype, want, text in cases:
        status, got, headers = post(port, path, body, content_type=ctype)
        assert status == want, (path, got)
        if text is not None:
            assert got == text, path
        assert "Zephrel-Agent-State" in headers, path
    # Still alive and answering.
    status, body, _ = post(port, "/v0.3/traces", json.dumps(TWO_TRACES).encode(), content_type="application/json")
    assert (status, body) == (200, b"OK\n")
    assert sh.stop() == 0


def test_info_digest_matches_the_state_header_and_info_flag(tmp_path, running):
    sh, port, config = running()
    status, info_body, _ = get(port, "/info")
    doc = json.loads(info_body)
    assert "/v0.4/traces" in doc["endpoints"] and "/v0.2/traces" not in doc["endpoints"]
    assert "\n\t\"version\"" in info_body.decode()
    _, _, headers = post(port, "/v0.4/services", b"", content_type="application/json")
    assert headers["Zephrel-Agent-State"] == hashlib.sha256(info_body).hexdigest()

    _, vars_body, vheaders = get(port, "/debug/vars")
    page = json.loads(vars_body)
    assert page["pid"] == sh.proc.pid
    assert API_KEY not in vars_body.decode() and API_KEY not in info_body.decode()
    assert "trace_writer" in page and "stats_writer" in page

    p = spanhub(tmp_path, "-config", str(config), "-info")
    assert p.returncode == 0, p.stdout + p.stderr
    assert f"  Pid: {sh.proc.pid}\n" in p.stdout
    assert p.stdout.startswith("=" * len(p.stdout.splitlines()[1]))

    # The build's stamp, the same on the pages as in the version text.
    version = spanhub(tmp_path, "-version").stdout
    assert f"Build date: {doc['build_date']}\n" in version, version
    assert f"Build date: {page['version']['BuildDate']}\n" in version, version
    branch = page["version"]["GitBranch"]
    assert (f"Git branch: {branch}\n" in version) == bool(branch), version

    assert sh.stop() == 0
    assert API_KEY not in (tmp_path / "spanhub.log").read_text()
    p = spanhub(tmp_path, "-config", str(config), "-info")
    assert p.returncode == 1
    assert f"  Not running (port {port})\n" in p.stdout


def get_any(port, path):
    try:
        return get(port, path)
    except urllib.error.HTTPError as e:
        return e.code, e.read(), dict(e.headers)


def test_debug_pages(running):
    _, port, _ = running()
    cases = [
        ("/debug/blockrate", 200, b"Block profile rate set to 10000. It will automatically be disabled again after "
                                  b"calling /debug/pprof/block\n"),
        ("/debug/blockrate?v=abc", 400, b"v must be an integer\n"),
        ("/debug/blockrate?x=1&v=5", 200, b"Block profile rate set to 5."),
        ("/debug/pprof/block", 200, b"runtime_block_profile_rate: 5\n"),
        ("/debug/pprof/block", 200, b"runtime_block_profile_rate: 0\n"),  # the block page turned it off
        ("/debug/pprof/cmdline", 200, b"-foreground"),
        ("/debug/pprof/symbol", 200, b"num_symbols: 1\n"),
        ("/debug/pprof/", 200, b"profiles:"),
        ("/debug/pprof/heap", 200, b""),
        ("/debug/pprof/nothing", 404, b"Unknown profile\n"),
        ("/debug/pprof/trace", 501, b"execution traces are not available on this platform\n"),
    ]
    for path, status, text in cases:
        got_status, body, headers = get_any(port, path)
        assert got_status == status, (path, body)
        assert text in body, (path, body)
        assert "Zephrel-Agent-Version" not in headers, path


def task_ids(proc):
    return set(os.listdir(f"/proc/{proc.pid}/task"))


def test_the_page_of_stacks_has_every_threads_frames(running):
    """The stack page as the agent serves it: with "debug=2" a block per
    thread, each with its frames ("module(function+offset) [address]"), the
    program's own named from its symbol table; with "debug=1" the stacks
    grouped; without "debug" the thread table."""
    sh, port, _ = running()

    # A thread that is starting another blocks every signal for a moment
    # (the main thread does while spanhub starts its components): the page
    # is asked again, a dump a second, until the main thread's stack is on it.
    def page():
        before = task_ids(sh.proc)
        status, body, _ = get(port, "/debug/pprof/goroutine?debug=2")
        assert status == 200
        text = body.decode()
        main = re.search(r'^thread \d+ "spanhub":\n(.*?)(?=^thread \d+ "|\Z)', text, re.M | re.S)
        if main is None or "(no stack: the thread blocks" in main.group(1):
            return None
        return before & task_ids(sh.proc), text

    lasting, text = poll(page, 20, "the main thread's stack on the page")
    assert "... cut at " not in text and "not asked" not in text, text[-500:]
    text = re.sub(r"\.\.\. \d+ threads ended during the dump\n\Z", "", text)
    blocks = re.split(r'^thread (\d+) "([^"]*)":\n', text, flags=re.M)
    assert blocks[0] == "", text[:500]
    threads = list(zip(blocks[1::3], blocks[2::3], blocks[3::3]))
    tids = [tid for tid, _, _ in threads]
    assert len(set(tids)) == len(tids)
    assert lasting <= set(tids), (sorted(lasting - set(tids)), text[:2000])
    names = {name for _, name, _ in threads}
    assert {"spanhub", "spanhub-io", "recv-loop"} <= names, sorted(names)
    for tid, name, stack in threads:
        frames = [line for line in stack.splitlines() if line]
        if re.fullmatch(r"\(no stack: the thread blocks the dump's signal \d+\)", "".join(frames)):
            continue
        assert frames and all(re.fullmatch(r".+\(.*\) \[0x[0-9a-f]+\]", f) for f in frames), (tid, name, stack)
    main = [stack for _, name, stack in threads if name == "spanhub"][0]
    assert re.search(r"^\S*spanhub\(kelvane::spanhub::app::Main\(int, char\*\*\)\+0x[0-9a-f]+\) \[0x", main, re.M), main

    status, grouped, _ = get(port, "/debug/pprof/goroutine?debug=1")
    assert re.match(rb"# \d+ threads, \d+ different stacks\n\n\d+ threads?: ", grouped), grouped[:500]
    status, table, _ = get(port, "/debug/pprof/goroutine")
    assert table.startswith(b"# threads of the process\ntid\tname\tstate\twchan\tsyscall\n"), table[:500]


GRPC_LIBRARIES = ("libkelvane-spanhub-grpc.so", "libgrpc", "libprotobuf", "libabsl")


def mapped(proc):
    return open(f"/proc/{proc.pid}/maps").read()


def test_grpc_libraries_load_with_the_first_otlp_use(running):
    """A spanhub without OTLP maps none of grpc++, libprotobuf, abseil or its
    gRPC module; "/open-telemetry" loads them at its first request."""
    sh, port, _ = running()
    for lib in GRPC_LIBRARIES:
        assert lib not in mapped(sh.proc), f"{lib} is mapped before any OTLP use"
    assert post(port, "/open-telemetry", b"", "application/x-protobuf")[:2] == (200, b"OK\n")
    for lib in ("libkelvane-spanhub-grpc.so", "libprotobuf"):
        assert lib in mapped(sh.proc), f"{lib} is not mapped after an OTLP request"


def test_the_otlp_receiver_loads_the_grpc_module_and_takes_exports(running):
    grpc = pytest.importorskip("grpc")
    internal = free_port()
    sh, _, _ = running("experimental:", "  otlp:", f"    grpc_port: {free_port()}",
                       f"    internal_traces_port: {internal}")
    # The OTLP receiver starts last, after "/info" answers.
    def listening():
        with socket.socket() as c:
            return c.connect_ex(("127.0.0.1", internal)) == 0

    poll(listening, 30, "the OTLP receiver's port")
    assert "libkelvane-spanhub-grpc.so" in mapped(sh.proc) and "libgrpc" in mapped(sh.proc)
    with grpc.insecure_channel(f"127.0.0.1:{internal}") as ch:
        export = ch.unary_unary("/opentelemetry.proto.collector.trace.v1.TraceService/Export",
                                request_serializer=lambda b: b, response_deserializer=lambda b: b)
        assert export(b"", timeout=10) == b""


def test_without_its_grpc_module_spanhub_serves_on_and_says_why(tmp_path, receiver):
    """A spanhub whose module is missing keeps its trace intake and logs why
    the OTLP receiver did not start."""
    alone = tmp_path / "alone"
    alone.mkdir()
    shutil.copy(SPANHUB, alone / "spanhub")
    port = free_port()
    config = write_config(tmp_path, [
        f"api_key: {API_KEY}", "hostname: barhost", "cloud_provider_metadata: []",
        f"zepstatsd_port: {free_port(socket.SOCK_DGRAM)}",
        "apm_config:", "  enabled: true", f"  receiver_port: {port}", f"  apm_kel_url: {receiver.url}",
        f"  log_file: {tmp_path / 'spanhub.log'}",
        "experimental:", "  otlp:", f"    grpc_port: {free_port()}", f"    internal_traces_port: {free_port()}"])
    out = open(tmp_path / "spanhub.out", "w")
    proc = subprocess.Popen([str(alone / "spanhub"), "-config", str(config), "-foreground"], stdout=out,
                            stderr=subprocess.STDOUT, env=env_for(tmp_path))
    try:
        log = tmp_path / "spanhub.log"
        poll(lambda: log.exists() and "Error starting OpenTelemetry gRPC server: Unable to load the gRPC module "
             f"{alone / 'libkelvane-spanhub-grpc.so'}" in log.read_text(errors="replace"), 30, "the module's error")
        assert proc.poll() is None
        assert post(port, "/v0.4/traces", msgpack.packb(TWO_TRACES))[0] == 200
        # Not the payload's fault: answered as unavailable, so the tracer tries again.
        status, body = post(port, "/open-telemetry", b"", "application/x-protobuf")[:2]
        assert status == 503 and b"Unable to load the gRPC module" in body, (status, body)
    finally:
        proc.kill()
        proc.wait()
        out.close()


@pytest.mark.parametrize("writable", [True, False])
def test_memprofile_is_written_at_the_stop(tmp_path, running, writable):
    target = tmp_path / ("mem.prof" if writable else "missing/mem.prof")
    sh, _, _ = running(args=("-memprofile", str(target)))
    assert sh.stop() == 0, sh.output()
    log = (tmp_path / "spanhub.log").read_text()
    if writable:
        assert target.read_text().startswith("<malloc")
        assert "memory profile" not in log
    else:
        assert not target.exists()
        assert "Could not create memory profile: " in log
        assert "Could not write memory profile: " in log


def test_internal_profiling_settings_are_logged_at_start(tmp_path, running):
    sh, _, _ = running("  internal_profiling:", "    enabled: true",
                       "internal_profiling:", "  period: 2m", "  block_profile_rate: 7")
    assert sh.stop() == 0, sh.output()
    log = (tmp_path / "spanhub.log").read_text()
    assert ('Internal profiling enabled: [Target:""][Env:""][Period:2m0s][CPU:1m0s][Mutex:0][Block:7]'
            '[Routines:false].') in log


# ---- processing -----------------------------------------------------------------


def chunk_span(trace_id, service="barsvc", priority=None, sample_rate=None):
    s = span(trace_id, trace_id * 10)
    s["service"] = service
    s["metrics"] = {}
    if priority is not None:
        s["metrics"]["_sampling_priority_v1"] = float(priority)
    if sample_rate is not None:
        s["metrics"]["_sample_rate"] = sample_rate
    s["start"] = time.time_ns() - 2_000_000_000
    return s


def test_chunks_are_normalised_and_sampled_by_priority(running, receiver):
    sh, port, _ = running()
    body = [[chunk_span(101, priority=2)], [chunk_span(102, priority=-1)], [chunk_span(103, service="", priority=2)],
            [chunk_span(104, priority=2, sample_rate=0.5)]]
    status, _, _ = post(port, "/v0.4/traces", msgpack.packb(body), headers={"Zephrel-Meta-Lang": "python"})
    assert status == 200
    assert sh.stop() == 0, sh.output()
    text = "".join(decode_trace_payload(r.body) for r in receiver.requests(path="/api/v0.2/traces"))
    assert "traceID: 101" in text
    assert "traceID: 102" not in text  # rejected by its tracer: never sent
    assert 'service: "unnamed-python-service"' in text
    assert 'key: "_zr1.sr.rcusr"' in text and "value: 0.5" in text


def test_rates_by_service_are_returned_to_tracers(running):
    _, port, _ = running()
    trace_id = [1000]

    def rates():
        trace_id[0] += 1
        status, body, _ = post(port, "/v0.4/traces", msgpack.packb([[chunk_span(trace_id[0], priority=1)]]))
        assert status == 200
        got = json.loads(body)["rate_by_service"]
        return got if "service:barsvc,env:none" in got and "service:barsvc,env:" in got else None

    got = poll(rates, 20, "rates for barsvc in the trace replies")
    assert 0 < got["service:barsvc,env:none"] <= 1


def test_trace_statistics_are_posted_every_bucket(running, receiver):
    _, port, _ = running("  bucket_size_seconds: 2")
    trace_id = [5000]

    def stats():
        trace_id[0] += 1
        post(port, "/v0.4/traces", msgpack.packb([[chunk_span(trace_id[0], priority=1)]]))
        for req in receiver.requests(path="/api/v0.2/stats"):
            doc = msgpack.unpackb(req.body, raw=False)
            for client in doc.get("Stats") or []:
                for bucket in client.get("Stats") or []:
                    for group in bucket.get("Stats") or []:
                        if group.get("Service") == "barsvc" and group.get("Hits", 0) > 0:
                            return group
        return None

    group = poll(stats, 30, "a stats post with a barsvc group")
    out = subprocess.run(["protoc", "-I" + str(SOURCE / "proto" / "trace"), "--decode=ZRSketch", "zrsketch.proto"],
                         input=group["OkSummary"], capture_output=True, check=True, cwd=SOURCE / "proto" / "trace")
    assert b"gamma: 1.02020202" in out.stdout, out.stdout


def test_tag_rules_and_obfuscation_settings_apply(running, receiver):
    sh, port, _ = running("  replace_tags:", "    - name: http.url", "      pattern: 'token=[^&]*'",
                          "      repl: 'token=?'", "  obfuscation:", "    http:", "      remove_query_string: true")
    s = chunk_span(301, priority=2)
    s["meta"] = {"http.url": "http://x/a?token=s3cret", "note": "token=kept"}
    s["type"] = "web"
    status, _, _ = post(port, "/v0.4/traces", msgpack.packb([[s]]))
    assert status == 200
    assert sh.stop() == 0, sh.output()
    text = "".join(decode_trace_payload(r.body) for r in receiver.requests(path="/api/v0.2/traces"))
    assert "traceID: 301" in text
    assert "s3cret" not in text
    assert 'value: "token=kept"' in text  # the rule names one tag only


def test_sql_resources_are_obfuscated(running, receiver):
    sh, port, _ = running()
    s = chunk_span(401, priority=2)
    s["type"] = "sql"
    s["resource"] = "SELECT name FROM users WHERE id = 42 AND email = 'a@b.c'"
    status, _, _ = post(port, "/v0.4/traces", msgpack.packb([[s]]))
    assert status == 200
    assert sh.stop() == 0, sh.output()
    text = "".join(decode_trace_payload(r.body) for r in receiver.requests(path="/api/v0.2/traces"))
    assert 'resource: "SELECT name FROM users WHERE id = ? AND email = ?"' in text, text
    assert "a@b.c" not in text


def test_sql_cache_gauges_reach_the_statsd_client(running, statsd):
    _, port, _ = running('  features: "sql_cache"')
    s = chunk_span(402, priority=2)
    s["type"] = "sql"
    s["resource"] = "SELECT 1"
    for _ in range(2):  # a miss, then a hit
        assert post(port, "/v0.4/traces", msgpack.packb([[s]]))[0] == 200
    seen = {}

    def gauges():
        try:
            data = statsd.recv(65536).decode()
        except socket.timeout:
            return None
        for line in data.splitlines():
            name, _, rest = line.partition(":")
            if name.startswith("zephrel.spanhub.ofuscation.sql_cache.") and "|g" in rest:
                seen[name] = float(rest.split("|")[0])
        return len(seen) == 2 and seen["zephrel.spanhub.ofuscation.sql_cache.hits"] >= 1

    # Reported every 10 s.
    assert poll(gauges, 40, "the SQL cache gauges"), seen
    assert seen["zephrel.spanhub.ofuscation.sql_cache.misses"] >= 1


def test_max_catalog_entries_bounds_the_catalog_of_services(running, tmp_path):
    sh, port, _ = running("  max_catalog_entries: 2")
    for i, service in enumerate(["svc-a", "svc-b", "svc-c"]):
        s = chunk_span(500 + i, service=service, priority=1)
        assert post(port, "/v0.4/traces", msgpack.packb([[s]]))[0] == 200
    log = tmp_path / "spanhub.log"
    text = "More than 2 services in service-rates catalog. Dropping service:svc-"
    poll(lambda: log.exists() and text in log.read_text(errors="replace"), 30, text)


# ---- threads, stop and hostile clients -------------------------------------------

from slow_clients import SlowClients  # noqa: E402


def test_every_thread_but_the_main_one_has_a_name_of_its_own(running):
    sh, port, _ = running()
    # A request on the way, so that the intake's threads have all run.
    assert post(port, "/v0.4/traces", msgpack.packb(TWO_TRACES))[0] == 200

    def threads():
        names = {}
        for task in Path(f"/proc/{sh.proc.pid}/task").iterdir():
            try:
                names[task.name] = (task / "comm").read_text().strip()
            except OSError:
                pass  # a thread that ended meanwhile
        return names
    # The workers start as the payload reaches them: wait for them.
    poll(lambda: {"spanhub-io", "spanhub-worker"} <= set(threads().values()), 30, "the intake's threads")
    # The main thread keeps the program's name (ps, pidof and pgrep find it so).
    # A thread is named as it starts, so one caught in its first instants still
    # has the program's name: only one that keeps it fails.
    def unnamed():
        names = threads()
        return sorted(tid for tid, name in names.items() if tid != str(sh.proc.pid) and name == "spanhub"), names
    try:
        poll(lambda: not unnamed()[0], 10, "every thread named")
    except TimeoutError:
        left, names = unnamed()
        assert not left, f"threads named after the program: {left} of {sorted(names.values())}"
    names = threads()
    assert "spanhub-io" in names.values() and "spanhub-worker" in names.values()


def open_connection(port, data):
    s = socket.create_connection(("127.0.0.1", port), timeout=5)
    s.sendall(data)
    return s


@pytest.mark.parametrize("sig", [signal.SIGINT, signal.SIGTERM], ids=["SIGINT", "SIGTERM"])
def test_stop_ends_within_10s_while_clients_hold_requests_open_and_loses_nothing(running, receiver, sig):
    sh, port, _ = running()
    status, body, _ = post(port, "/v0.4/traces", msgpack.packb(TWO_TRACES), headers={"X-Kelvane-Trace-Count": "2"})
    assert status == 200, body
    held = [
        # Half a head.
        open_connection(port, b"POST /v0.4/traces HTTP/1.1\r\nHost: localhost\r\nContent-Ty"),
        # A whole head and a body that never completes.
        open_connection(port, b"POST /v0.4/traces HTTP/1.1\r\nHost: localhost\r\nContent-Type: application/msgpack"
                              b"\r\nContent-Length: 100000\r\n\r\n\x92\x91"),
        # Connected, nothing sent.
        open_connection(port, b""),
    ]
    try:
        start = time.monotonic()
        rc = sh.stop(sig, timeout=15)
        elapsed = time.monotonic() - start
    finally:
        for s in held:
            s.close()
    out = sh.output()
    assert rc == 0, out
    assert elapsed < 10, f"stopped in {elapsed:.1f}s"
    assert "terminate called" not in out, out
    # The payload answered before the stop was flushed to the intake.
    posts = receiver.requests(path="/api/v0.2/traces")
    assert len(posts) == 1
    assert decode_trace_payload(posts[0].body).count("traceID: 11") == 3


def test_stop_ends_within_10s_when_the_intake_never_answers(tmp_path, statsd):
    # An intake that accepts and never answers: the writer's posts hang.
    silent = socket.socket()
    silent.bind(("127.0.0.1", 0))
    silent.listen(16)
    port = free_port()
    config = write_config(tmp_path, [
        f"api_key: {API_KEY}",
        "hostname: barhost",
        "cloud_provider_metadata: []",
        f"zepstatsd_port: {statsd.getsockname()[1]}",
        "apm_config:",
        "  enabled: true",
        f"  receiver_port: {port}",
        f"  apm_kel_url: http://127.0.0.1:{silent.getsockname()[1]}",
        f"  log_file: {tmp_path / 'spanhub.log'}",
    ])
    sh = Spanhub(tmp_path, config)
    try:
        def up():
            try:
                return get(port, "/info")[0] == 200
            except OSError:
                return False

        poll(up, 30, "spanhub's /info")
        assert post(port, "/v0.4/traces", msgpack.packb(TWO_TRACES))[0] == 200
        held = open_connection(port, b"POST /v0.4/traces HTTP/1.1\r\nHost: localhost\r\nContent-Length: 9\r\n\r\n")
        start = time.monotonic()
        rc = sh.stop(signal.SIGTERM, timeout=20)
        elapsed = time.monotonic() - start
        held.close()
        assert rc == 0, sh.output()
        assert elapsed < 10, f"stopped in {elapsed:.1f}s"
    finally:
        sh.kill()
        silent.close()


def test_slow_clients_do_not_shut_out_tracers_or_the_info_page(running):
    # A bound of 50 open connections and a 2-second deadline, under 200
    # reconnecting clients that never finish a head: the deadlines fire and
    # the bound is reached all through.
    _, port, _ = running("  receiver_timeout: 2", "  receiver_max_connections: 50")
    body = msgpack.packb(TWO_TRACES)
    with SlowClients("127.0.0.1", port, count=200, interval=0.5) as sc:
        poll(lambda: sc.stats["connects"] >= 200, 10, "the slow clients")
        deadline = time.monotonic() + 6  # three deadlines of the slow clients
        rounds = 0
        while time.monotonic() < deadline or rounds < 3:
            status, reply, _ = post(port, "/v0.4/traces", body, headers={"X-Kelvane-Trace-Count": "2"})
            assert status == 200, reply
            assert get(port, "/info")[0] == 200
            rounds += 1
    assert sc.stats["closed_by_server"] > 0, sc.stats


def test_idle_keep_alive_connections_are_closed_and_counted(running, statsd):
    _, port, _ = running("  receiver_timeout: 1")
    s = open_connection(port, b"GET /info HTTP/1.1\r\nHost: localhost\r\n\r\n")
    s.settimeout(5)
    start = time.monotonic()
    reply = b""
    while True:
        data = s.recv(65536)
        if not data:
            break
        reply += data
    s.close()
    assert reply.startswith(b"HTTP/1.1 200"), reply
    assert time.monotonic() - start < 4  # closed by the server after its idle second, not by our timeout

    def counted():
        try:
            data = statsd.recv(65536).decode()
        except socket.timeout:
            return None
        return any(line.startswith("kelvane.spanhub.receiver.closed_connections:1|c|#") and "reason:idle" in line
                   for line in data.splitlines())

    assert poll(counted, 15, "the idle close's count")


def lines_of(path):
    return path.read_text(errors="replace").splitlines() if path.exists() else []


TRACER_HEADERS = ["Zephrel-Meta-Lang", "Zephrel-Meta-Lang-Version", "Zephrel-Meta-Lang-Interpreter",
                  "Zephrel-Meta-Lang-Interpreter-Vendor", "Zephrel-Meta-Tracer-Version"]


def test_long_tracer_header_values_are_cut_and_their_flush_stays_small(running, tmp_path):
    """1,000 tracers, each with five Zephrel-Meta-* headers of 12,000 bytes:
    spanhub cuts every value, lives through the statistics flush, logs each
    set once in a short line and the whole flush in less than 1 MB, and
    counts the cuts on /debug/vars, logging them once."""
    import http.client
    sh, port, _ = running()
    body = msgpack.packb([[span(1, 1)]])
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=30)
    for i in range(1000):
        value = f"{i:04d}" + "v" * 11996
        conn.request("POST", "/v0.4/traces", body, {"Content-Type": "application/msgpack",
                                                   "X-Kelvane-Trace-Count": "1",
                                                   **{h: value for h in TRACER_HEADERS}})
        resp = conn.getresponse()
        resp.read()
        assert resp.status == 200, resp.status
    conn.close()

    log = tmp_path / "spanhub.log"

    def flushed():
        assert sh.proc.poll() is None, f"spanhub exited with {sh.proc.returncode}: {sh.output()[-2000:]}"
        sets = [line for line in lines_of(log) if "-> traces received:" in line and "lang:0" in line]
        return sets if len(sets) >= 1000 else None

    # The first flush comes 10 s after the start; sets sent across it are
    # logged at the next one, a minute later.
    sets = poll(flushed, 100, "the flush of the 1,000 tag sets")
    assert len(sets) == 1000, "each set logged once"
    assert max(len(line) for line in sets) < 1000
    assert log.stat().st_size < 1 << 20
    text = log.read_text(errors="replace")
    assert text.count("Receiver statistics cut tracer header values to 100 bytes") == 1
    assert json.loads(get(port, "/debug/vars")[1])["intake"]["TagValuesCut"] == 5000
    assert sh.proc.poll() is None


def test_a_steady_load_adds_no_log_line_per_payload(running, tmp_path):
    import http.client
    sh, port, _ = running()
    log = tmp_path / "spanhub.log"
    poll(lambda: log.exists() and log.stat().st_size > 0, 30, "spanhub's log")
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=30)
    before = len(lines_of(log))
    for i in range(300):
        conn.request("POST", "/v0.4/traces", msgpack.packb([[span(1000 + i, 1)]]),
                     {"Content-Type": "application/msgpack", "X-Kelvane-Trace-Count": "1"})
        resp = conn.getresponse()
        resp.read()
        assert resp.status == 200, resp.status
    conn.close()
    poll(lambda: json.loads(get(port, "/debug/vars")[1])["intake"]["PayloadsProcessed"] >= 300, 30,
         "the processed payloads")
    added = lines_of(log)[before:]
    assert len(added) < 30, added[:10]
