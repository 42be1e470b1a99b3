"""End-to-end tests of the logs agent in `agent run`: the global processing
rules are read from the configuration file or the environment and validated,
the logs counters are published on the expvar page, the intake is probed over
HTTP, the registry file is rewritten, conf.d `logs` sections become sources,
and the agent stops on SIGINT."""

import json
import os
import signal
import sys
import urllib.request
from pathlib import Path

import pytest

sys.path.insert(0, str(Path(__file__).resolve().parent))

from test_agent import AGENT, API_KEY, OPENER, env_for, free_port, poll, running, write_config  # noqa: E402,F401
from receiver_client import Receiver  # noqa: E402  (its folder is on the path once test_agent is imported)

pytestmark = pytest.mark.skipif(not AGENT.exists(), reason=f"{AGENT} is not built")

GOOD_RULES = [
    {"type": "mask_sequences", "name": "cards", "replace_placeholder": "$1-XXXX", "pattern": r"(\d{4})-\d{4}"},
    {"type": "exclude_at_match", "name": "no_debug", "pattern": "debug"},
]


def fetch_vars(port):
    try:
        with OPENER.open(f"http://127.0.0.1:{port}/debug/vars", timeout=5) as resp:
            return json.loads(resp.read().decode())
    except (OSError, ValueError):
        return None


@pytest.mark.parametrize(
    "rules,want",
    [
        (GOOD_RULES, None),
        ([{"type": "exclude_at_match", "name": "bad", "pattern": "(?=x)"}],
         "Could not start logs-agent: Invalid processing rules: invalid pattern (?=x) for processing rule: bad"),
        ([{"type": "mask_sequences", "name": "", "pattern": "x"}],
         "Could not start logs-agent: Invalid processing rules: all processing rules must have a name"),
        ([{"type": "drop", "name": "r1", "pattern": "x"}],
         "Could not start logs-agent: Invalid processing rules: type drop is not supported for processing rule `r1`"),
    ],
)
def test_global_rules_from_the_file_are_validated_at_start(tmp_path, running, rules, want):
    # Loopback only: the intake probe goes to a closed port.
    conf, settings = write_config(tmp_path, logs_enabled=True, logs_config={
        "processing_rules": rules, "logs_zr_url": f"127.0.0.1:{free_port()}", "logs_no_ssl": True})
    r = running(conf)
    r.wait_for_output("Hostname is: e2e-host")
    # Its start ends with one of the two lines; an earlier line may name it.
    poll(lambda: (want or "logs-agent started") in r.output(), 30, "the logs agent's start")
    vars_ = None

    def got_vars():
        nonlocal vars_
        vars_ = fetch_vars(settings["expvar_port"])
        return vars_ is not None and "logs-agent" in vars_

    poll(got_vars, 30, "the logs agent's map on the expvar page")
    assert r.stop(signal.SIGINT) == 0, r.output()
    out = r.output()
    if want is None:
        assert "Could not start logs-agent" not in out, out
        assert "logs-agent started" in out, out
    else:
        assert want in out, out
    logs = vars_["logs-agent"]
    assert logs["LogsDecoded"] == 0 and logs["LogsProcessed"] == 0, logs


def test_global_rules_from_the_environment(tmp_path, running):
    conf, _ = write_config(tmp_path, logs_enabled=True, logs_config={
        "logs_zr_url": f"127.0.0.1:{free_port()}", "logs_no_ssl": True})
    env = env_for(tmp_path, KEL_LOGS_CONFIG_PROCESSING_RULES=json.dumps(
        [{"type": "include_at_match", "name": "env_rule", "pattern": "(a)\\1"}]))
    r = running(conf, env=env)
    want = "Could not start logs-agent: Invalid processing rules: invalid pattern (a)\\1 for processing rule: env_rule"
    r.wait_for_output(want)
    assert r.stop(signal.SIGINT) == 0, r.output()


def test_logs_disabled_reads_no_rules(tmp_path, running):
    conf, _ = write_config(tmp_path, logs_config={"processing_rules": [{"type": "x"}]})
    r = running(conf)
    r.wait_for_output("logs-agent disabled")
    assert r.stop(signal.SIGINT) == 0, r.output()
    assert "Invalid processing rules" not in r.output()


def logs_settings(rx, **extra):
    return {"logs_zr_url": f"127.0.0.1:{rx.port}", "logs_no_ssl": True, **extra}


def test_http_intake_probe_status_and_stop(tmp_path, running):
    with Receiver() as rx:
        conf, settings = write_config(tmp_path, logs_enabled=True, logs_config=logs_settings(rx))
        r = running(conf)
        probe = rx.wait_for_request(timeout=30, path="/api/v2/logs")
        assert probe.method == "POST"
        assert probe.body == b"", probe
        assert probe.header("Content-Encoding") == "gzip"
        assert probe.header("Zr-Api-Key") == API_KEY
        assert probe.header("Zr-Protocol") == "agent-json"
        assert probe.header("Zr-Evp-Origin") == "agent"
        r.wait_for_output("logs-agent started")
        vars_ = {}

        def running_vars():
            vars_.update(fetch_vars(settings["expvar_port"]) or {})
            return vars_.get("logs-agent", {}).get("IsRunning") is True

        poll(running_vars, 30, "IsRunning on the expvar page")
        strategies = vars_["batch_strategy"]
        assert {"logs_0", "logs_1", "logs_2", "logs_3"} <= set(strategies), strategies
        assert "logs_4" not in strategies, strategies
        # The event-platform pipelines publish theirs beside them.
        assert {"dbm-samples_0", "network-devices-metadata_3"} <= set(strategies), strategies
        assert r.stop(signal.SIGINT) == 0, r.output()
        out = r.output()
        assert "Stopping logs-agent" in out and "logs-agent stopped" in out, out
        assert out.index("Stopping logs-agent") < out.index("logs-agent stopped")


def test_old_registry_is_rewritten_as_a_new_file(tmp_path, running):
    run = tmp_path / "logsrun"
    run.mkdir()
    registry = run / "registry.json"
    registry.write_text('{"Version":1,"Registry":{"file:/var/log/a.log":{"Timestamp":"","Offset":42,'
                        '"LastUpdated":"2099-01-02T03:04:05Z"}}}')
    inode = registry.stat().st_ino
    # Held open, the old file keeps its inode number, which a new file could
    # otherwise be given again.
    with open(registry, "rb"), Receiver() as rx:
        conf, _ = write_config(tmp_path, logs_enabled=True, logs_config=logs_settings(rx, run_path=str(run)))
        r = running(conf)
        r.wait_for_output("logs-agent started")
        want = ('{"Version":2,"Registry":{"file:/var/log/a.log":{"LastUpdated":"2099-01-02T03:04:05Z",'
                '"Offset":"42","TailingMode":"","IngestionTimestamp":0}}}')
        poll(lambda: registry.read_text() == want, 30, "the version 2 registry")
        assert registry.stat().st_ino != inode
        assert registry.stat().st_mode & 0o777 == 0o644
        assert r.stop(signal.SIGINT) == 0, r.output()


def test_bad_rules_and_bad_sources_are_reported(tmp_path, running):
    confd = tmp_path / "conf.d"
    (confd / "web.d").mkdir(parents=True)
    (confd / "web.d" / "conf.yaml").write_text("logs:\n  - type: file\n    service: web\n")
    with Receiver() as rx:
        conf, _ = write_config(tmp_path, logs_enabled=True, confd_path=str(confd), kel_url=rx.url,
                               logs_config=logs_settings(rx, processing_rules=[{"type": "mask_sequences", "name": "x"}]))
        r = running(conf)
        r.wait_for_output(
            "Could not start logs-agent: Invalid processing rules: no pattern provided for processing rule: x")
        # Metrics still flow.
        rx.wait_for_request(timeout=40, path="/api/v1/series")
        assert r.stop(signal.SIGINT) == 0, r.output()

    with Receiver() as rx:
        conf, _ = write_config(tmp_path, logs_enabled=True, confd_path=str(confd), logs_config=logs_settings(rx))
        r = running(conf, name="sources")
        r.wait_for_output("Invalid logs configuration: file source must have a path")
        assert r.stop(signal.SIGINT) == 0, r.output()


def logs_posted(rx):
    """The messages of every non-empty logs post, in order."""
    out = []
    for req in rx.requests(path="/api/v2/logs"):
        if req.body:
            out.extend(json.loads(req.body))
    return out


def test_a_file_source_is_tailed_in_order_and_resumes_after_a_restart(tmp_path, running):
    confd = tmp_path / "conf.d"
    (confd / "app.d").mkdir(parents=True)
    app_log = tmp_path / "app.log"
    app_log.write_text("".join(f"line {i}\n" for i in range(5)))
    (confd / "app.d" / "conf.yaml").write_text(
        f"logs:\n  - type: file\n    path: {app_log}\n    service: app\n    source: e2e\n"
        "    start_position: beginning\n")
    run = tmp_path / "logsrun"
    run.mkdir()
    with Receiver() as rx:
        conf, _ = write_config(tmp_path, logs_enabled=True, confd_path=str(confd),
                               logs_config=logs_settings(rx, run_path=str(run)))
        r = running(conf)
        r.wait_for_output("logs-agent started")
        with open(app_log, "a") as f:
            f.write("line 5\n")

        def six():
            got = [m["message"] for m in logs_posted(rx)]
            return got if len(got) >= 6 else None

        got = poll(six, 40, "the file's six lines")
        assert got == [f"line {i}" for i in range(6)], got
        msg = logs_posted(rx)[0]
        assert (msg["service"], msg["zrsource"]) == ("app", "e2e"), msg
        assert r.stop(signal.SIGINT) == 0, r.output()
        registry = json.loads((run / "registry.json").read_text())
        assert registry["Registry"][f"file:{app_log}"]["Offset"] == str(app_log.stat().st_size), registry

        # Appended while stopped: only the new lines after the restart.
        with open(app_log, "a") as f:
            f.write("line 6\nline 7\n")
        before = len(logs_posted(rx))
        r = running(conf, name="again")
        r.wait_for_output("logs-agent started")
        poll(lambda: len(logs_posted(rx)) >= before + 2, 40, "the two new lines")
        assert r.stop(signal.SIGINT) == 0, r.output()
        assert [m["message"] for m in logs_posted(rx)[before:]] == ["line 6", "line 7"]


def test_tcp_and_udp_sources_reach_the_intake(tmp_path, running):
    import socket
    import subprocess
    tcp_port, udp_port = free_port(), free_port()
    confd = tmp_path / "conf.d"
    (confd / "net.d").mkdir(parents=True)
    (confd / "net.d" / "conf.yaml").write_text(
        f"logs:\n  - type: tcp\n    port: {tcp_port}\n    service: tcpsvc\n"
        f"  - type: udp\n    port: {udp_port}\n    service: udpsvc\n")
    with Receiver() as rx:
        conf, _ = write_config(tmp_path, logs_enabled=True, confd_path=str(confd), logs_config=logs_settings(rx))
        r = running(conf)
        r.wait_for_output("logs-agent started")

        def listening():
            try:
                socket.create_connection(("127.0.0.1", tcp_port), timeout=1).close()
                return True
            except OSError:
                return False

        poll(listening, 30, "the tcp source's port")
        # The last line has no line feed: it is sent when the connection ends.
        subprocess.run(["socat", "-u", "-", f"TCP:127.0.0.1:{tcp_port}"], input=b"first\nlast without newline",
                       check=True, timeout=10)
        with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:

            def udp_arrived():
                s.sendto(b"over udp", ("127.0.0.1", udp_port))
                return any(m["message"] == "over udp" for m in logs_posted(rx))

            poll(udp_arrived, 30, "the udp line")
        poll(lambda: {"first", "last without newline"} <= {m["message"] for m in logs_posted(rx)}, 30,
             "the tcp lines")
        by_message = {m["message"]: m for m in logs_posted(rx)}
        assert by_message["first"]["service"] == "tcpsvc"
        assert by_message["over udp"]["service"] == "udpsvc"
        assert r.stop(signal.SIGINT) == 0, r.output()


# Threads the logs pipeline and the event-platform forwarder start.
PIPELINE_THREAD_PREFIXES = ("logs-", "ep-", "auditor", "null-auditor")


def thread_names(pid):
    names = []
    for task in Path(f"/proc/{pid}/task").iterdir():
        try:
            names.append((task / "comm").read_text().strip())
        except OSError:
            pass  # the thread ended meanwhile
    return names


def pipeline_threads(pid):
    return sorted(n for n in thread_names(pid) if n.startswith(PIPELINE_THREAD_PREFIXES))


def test_an_idle_agent_with_logs_off_runs_no_pipeline_thread(tmp_path, running):
    conf, settings = write_config(tmp_path, cloud_provider_metadata=[])
    r = running(conf)
    r.wait_for_output("logs-agent disabled")
    poll(lambda: fetch_vars(settings["expvar_port"]) is not None, 30, "expvar page")
    assert pipeline_threads(r.proc.pid) == [], thread_names(r.proc.pid)
    assert r.stop(signal.SIGINT) == 0, r.output()


EP_CHECK = ("from kelvane_checks.base import AgentCheck\n\n"
            "class EpSender(AgentCheck):\n"
            "    def check(self, instance):\n"
            "        self.event_platform_event('{\"probe\":\"dbm sample\"}', 'dbm-samples')\n")


def test_an_event_platform_event_starts_its_pipeline_and_is_delivered(tmp_path, running):
    checksd, confd = tmp_path / "checks.d", tmp_path / "conf.d"
    checksd.mkdir()
    confd.mkdir()
    (checksd / "epsender.py").write_text(EP_CHECK)
    (confd / "epsender.yaml").write_text("init_config:\n\ninstances:\n  - min_collection_interval: 1\n")
    with Receiver() as rx:
        conf, _ = write_config(tmp_path, cloud_provider_metadata=[], additional_checksd=str(checksd),
                               confd_path=str(confd), database_monitoring={"samples": {
                                   "logs_zr_url": f"127.0.0.1:{rx.port}", "logs_no_ssl": True, "batch_wait": 1}})
        r = running(conf)
        req = rx.wait_for_request(timeout=40, path="/api/v2/databasequery")
        assert req.method == "POST"
        assert {"probe": "dbm sample"} in req.json(), req.body
        threads = pipeline_threads(r.proc.pid)
        # Only the type that got events runs: its sender and its posting workers.
        assert "ep-samples" in threads, threads
        assert all(t.startswith("ep-samples") for t in threads), threads
        assert r.stop(signal.SIGINT) == 0, r.output()


def test_idle_connections_do_not_shut_out_a_new_tcp_sender(tmp_path, running):
    import resource
    import socket
    # 1,000 client sockets here, as many in the agent (which inherits the limit).
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    if hard != resource.RLIM_INFINITY and hard < 2300:
        pytest.skip(f"the open files limit {hard} is too low for 1,000 connections")
    resource.setrlimit(resource.RLIMIT_NOFILE, (max(soft, 2300) if hard == resource.RLIM_INFINITY
                                                else max(soft, min(hard, 4096)), hard))
    tcp_port = free_port()
    confd = tmp_path / "conf.d"
    (confd / "net.d").mkdir(parents=True)
    (confd / "net.d" / "conf.yaml").write_text(f"logs:\n  - type: tcp\n    port: {tcp_port}\n    service: tcpsvc\n")
    idle = []
    try:
        with Receiver() as rx:
            conf, _ = write_config(tmp_path, cloud_provider_metadata=[], logs_enabled=True, confd_path=str(confd),
                                   logs_config=logs_settings(rx, batch_wait=1))
            r = running(conf)
            r.wait_for_output("logs-agent started")

            def connect():
                try:
                    return socket.create_connection(("127.0.0.1", tcp_port), timeout=5)
                except OSError:
                    return None

            first = poll(connect, 30, "the tcp source's port")
            idle.append(first)
            # A sender that has sent before the idle ones came.
            first.sendall(b"before the idle ones\n")
            poll(lambda: "before the idle ones" in {m["message"] for m in logs_posted(rx)}, 30, "the first line")
            threads = len(thread_names(r.proc.pid))
            while len(idle) < 1000:
                idle.append(socket.create_connection(("127.0.0.1", tcp_port), timeout=5))
            # A new sender, accepted after the 1,000 idle ones, gets in and
            # its lines arrive; the connection that waited longest made room.
            with socket.create_connection(("127.0.0.1", tcp_port), timeout=5) as probe:
                probe.sendall(b"probe line\n")
                poll(lambda: "probe line" in {m["message"] for m in logs_posted(rx)}, 30, "the probe line")
            first.settimeout(5)
            assert first.recv(1) == b"", "the longest-idle connection was not the one closed"
            # One event loop serves them all: no thread per connection (the
            # margin is for the agent's other, short-lived tasks).
            assert len(thread_names(r.proc.pid)) < threads + 20, thread_names(r.proc.pid)
            # Another newcomer gets in as well.
            with socket.create_connection(("127.0.0.1", tcp_port), timeout=5) as probe:
                probe.sendall(b"second probe\n")
                poll(lambda: "second probe" in {m["message"] for m in logs_posted(rx)}, 30, "the second probe")
            assert r.stop(signal.SIGINT) == 0, r.output()
    finally:
        for s in idle:
            s.close()
