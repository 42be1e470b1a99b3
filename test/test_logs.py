"""End-to-end tests of the logs pipeline's start in `agent run`: the global
processing rules are read from the configuration file or the environment
and validated, and the logs counters are published on the expvar page."""

import json
import os
import signal
import sys
import urllib.request
from pathlib import Path

import pytest

sys.path.insert(0, str(Path(__file__).resolve().parent))

from test_agent import AGENT, OPENER, env_for, poll, running, write_config  # noqa: E402,F401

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
    conf, settings = write_config(tmp_path, logs_enabled=True, logs_config={"processing_rules": rules})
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
        assert "component logs-agent is disabled" in out, out
    else:
        assert want in out, out
    logs = vars_["logs-agent"]
    assert logs["LogsDecoded"] == 0 and logs["LogsProcessed"] == 0, logs


def test_global_rules_from_the_environment(tmp_path, running):
    conf, _ = write_config(tmp_path, logs_enabled=True)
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
