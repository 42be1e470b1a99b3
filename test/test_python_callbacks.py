"""End-to-end tests of what Python checks submit through the agent's
modules in `agent run`: every metric type with its value and tags, a
service check and an event, topology, health and raw metrics in the
topology intake, and a check's state and subprocess output."""

import json
import os
import re
import sys
from pathlib import Path

import pytest

SOURCE = Path(os.environ.get("KELVANE_SOURCE", Path(__file__).resolve().parents[1]))
sys.path.insert(0, str(SOURCE / "tools"))
sys.path.insert(0, str(SOURCE / "test"))

from receiver_client import Receiver, poll, received_service_checks  # noqa: E402
from test_agent import Running  # noqa: E402
from test_python_checks import AGENT, series  # noqa: E402

pytestmark = pytest.mark.skipif(not AGENT.exists(), reason=f"{AGENT} is not built")

METRICS_CHECK = '''
import aggregator
from kelvane_checks.base import AgentCheck

class CbMetrics(AgentCheck):
    def check(self, instance):
        for code, name in [(aggregator.GAUGE, "gauge"), (aggregator.RATE, "rate"), (aggregator.COUNT, "count"),
                           (aggregator.MONOTONIC_COUNT, "monotonic_count"), (aggregator.COUNTER, "counter"),
                           (aggregator.HISTOGRAM, "histogram"), (aggregator.HISTORATE, "historate")]:
            self.submit_metric(code, "cb." + name, 7, ["kind:" + name, "env:e2e"])
        # The named helpers checks call most.
        self.gauge("cb.helper.gauge", 3, ["via:helper"])
        self.count("cb.helper.count", 2, ["via:helper"])
        self.increment("cb.helper.counter", tags=["via:helper"])
        self.service_check("cb.service", 1, ["svc:a"], None, "half well")
        self.event({"msg_title": "cb event", "msg_text": "it happened", "tags": ["ev:1"],
                    "alert_type": "info", "priority": "normal", "timestamp": 1600000000})
'''

TOPOLOGY_CHECK = '''
from kelvane_checks.base import AgentCheck

INSTANCE = {"type": "cbtype", "url": "cburl"}

class CbTopology(AgentCheck):
    def check(self, instance):
        self.start_snapshot(INSTANCE)
        self.component(INSTANCE, "a", "service", {"name": "a"})
        self.component(INSTANCE, "b", "service", {"name": "b"})
        self.relation(INSTANCE, "a", "b", "uses")
        self.stop_snapshot(INSTANCE)
        self.health_check_data({"urn": "urn:health:cb", "sub_stream": ""},
                               {"checkStateId": "s1", "name": "cb health", "health": "CLEAR",
                                "topologyElementIdentifier": "a"})
        self.raw("cb.raw", 2.5, ["raw:1"], "h1", 1600000000)
'''

STATE_CHECK = '''
import json
import util
from kelvane_checks.base import AgentCheck

class CbState(AgentCheck):
    def check(self, instance):
        # A state is a JSON document; one never set reads as {}.
        runs = json.loads(self.get_state("runs") or "{}").get("runs", 0)
        self.set_state("runs", json.dumps({"runs": runs + 1}))
        out, err, code = util.get_subprocess_output(["sh", "-c", "echo o; echo e >&2; env; exit 3"], [])
        agent_vars = [l for l in out.splitlines() if l.startswith("KEL_") or l.startswith("ZR_")]
        self.submit_metric(0, "cb.state.runs", runs, ["code:%d" % code, "agent_vars:%d" % len(agent_vars),
                                                       "err:" + err.strip()])
'''

TRANSACTIONAL_CHECK = '''
import json
import state
from kelvane_checks.base import AgentCheck

INSTANCE = {"type": "txtype", "url": "txurl"}

class CbTx(AgentCheck):
    def check(self, instance):
        previous = json.loads(state.get_state(self.check_id, "txkey") or "{}").get("run", 0)
        self.start_transaction()
        self.component(INSTANCE, "tx-component-%d" % (previous + 1), "service")
        self.raw("cb.tx.previous", previous, ["tx:1"], "h1", 1600000000)
        self.set_transaction_state("txkey", json.dumps({"run": previous + 1}))
        self.stop_transaction()
'''


def setup_checks(tmp_path, checks, **settings):
    from test_agent import write_config
    checksd = tmp_path / "checks.d"
    confd = tmp_path / "conf.d"
    checksd.mkdir()
    confd.mkdir()
    for name, source in checks.items():
        (checksd / f"{name}.py").write_text(source)
        (confd / f"{name}.yaml").write_text("init_config:\n\ninstances:\n  - min_collection_interval: 1\n")
    # The check states go under the test's folder too.
    return write_config(tmp_path, additional_checksd=str(checksd), confd_path=str(confd),
                        check_state_root_path=str(tmp_path / "state"), **settings)


def intake_docs(rx):
    out = []
    for req in rx.requests():
        if req.path.startswith("/intake"):
            try:
                out.append(req.json())
            except ValueError:
                pass
    return out


def test_metrics_service_checks_and_events_arrive(tmp_path):
    with Receiver() as rx:
        conf, _ = setup_checks(tmp_path, {"cbmetrics": METRICS_CHECK}, kel_url=rx.url,
                        **{"enable_payloads.service_checks": True})
        r = Running(tmp_path, conf)
        try:
            names = ["gauge", "rate", "count", "monotonic_count", "counter", "histogram", "historate"]

            def seen():
                got = {s["metric"] for s in series(rx) if "env:e2e" in s.get("tags", [])}
                return all(any(m.startswith("cb." + n) for m in got) for n in names)

            poll(seen, 60, "every metric type")
            poll(lambda: {"cb.helper.gauge", "cb.helper.count", "cb.helper.counter"} <=
                 {s["metric"] for s in series(rx) if "via:helper" in s.get("tags", [])}, 60, "the helpers' metrics")
            helpers = {s["metric"]: s for s in series(rx) if "via:helper" in s.get("tags", [])}
            assert helpers["cb.helper.gauge"]["points"][0][1] == 3
            gauges = [s for s in series(rx) if s["metric"] == "cb.gauge"]
            assert any(p[1] == 7 for s in gauges for p in s["points"])
            assert "kind:gauge" in gauges[0]["tags"]

            def service():
                return [c for c in received_service_checks(rx) if c["check"] == "cb.service"]

            poll(service, 60, "the service check")
            c = service()[0]
            # The status travels as a "status:<WORD>" tag, not always the last one.
            assert c["status"] == 1 or "status:WARNING" in c["tags"]
            assert "svc:a" in c["tags"] and c["message"] == "half well"

            def events():
                found = []
                for doc in intake_docs(rx):
                    evs = doc.get("events") if isinstance(doc, dict) else None
                    for group in (evs or {}).values():
                        found.extend(e for e in group if e.get("msg_title") == "cb event")
                return found

            poll(events, 60, "the event")
            e = events()[0]
            assert e["msg_text"] == "it happened" and "ev:1" in e["tags"]
            assert r.stop() == 0
        finally:
            r.kill()


def test_topology_health_and_raw_metrics_reach_the_intake(tmp_path):
    with Receiver() as rx:
        conf, _ = setup_checks(tmp_path, {"cbtopology": TOPOLOGY_CHECK}, kel_url=rx.url)
        r = Running(tmp_path, conf)
        try:
            def text():
                return "\n".join(json.dumps(d) for d in intake_docs(rx))

            poll(lambda: '"a-uses-b"' in text() and "urn:health:cb" in text() and "cb.raw" in text(), 60,
                 "component, relation, health and raw metric in the intake")
            assert '"externalId": "a"' in text()
            assert r.stop() == 0
        finally:
            r.kill()


def test_state_survives_runs_and_commands_run_without_agent_settings(tmp_path):
    with Receiver() as rx:
        conf, _ = setup_checks(tmp_path, {"cbstate": STATE_CHECK}, kel_url=rx.url)
        from test_agent import env_for
        r = Running(tmp_path, conf, env=env_for(tmp_path, KEL_SECRET_FOR_TEST="x"))
        try:
            def runs():
                return [p[1] for s in series(rx) if s["metric"] == "cb.state.runs" for p in s["points"]]

            poll(lambda: any(v >= 1 for v in runs()), 60, "a run that read the state of the previous one")
            s = [s for s in series(rx) if s["metric"] == "cb.state.runs"][0]
            assert "code:3" in s["tags"]
            assert "agent_vars:0" in s["tags"]
            assert "err:e" in s["tags"]
            assert r.stop() == 0
        finally:
            r.kill()


def test_a_transactional_check_reads_its_committed_state_back(tmp_path):
    with Receiver() as rx:
        conf, _ = setup_checks(tmp_path, {"cbtx": TRANSACTIONAL_CHECK}, kel_url=rx.url)
        r = Running(tmp_path, conf)
        try:
            def tx_runs():
                runs = []
                for req in rx.requests():
                    if req.path.startswith("/intake") and "api_key" in (req.query or {}):
                        runs += [int(n) for n in re.findall(r"tx-component-(\d+)", req.text)]
                return runs

            # Each run reads what the previous transaction stored: 1, 2, 3.
            poll(lambda: len(tx_runs()) >= 3, 60, "three transactional posts to /intake?api_key=...")
            assert tx_runs()[:3] == [1, 2, 3]
            assert r.stop() == 0
        finally:
            r.kill()
