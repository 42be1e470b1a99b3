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
    poll(lambda: "logs-agent" in r.output(), 30, "the logs agent's start")
    vars_ = None

    def got_vars():
        nonlocal vars_
        vars_ = fetch_vars(settings["expvar_port"])
        return vars_ is not None

    poll(got_vars, 30, "expvar page")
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
        poll(lambda: registry.read_text() == want, 2, "the version 2 registry")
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
