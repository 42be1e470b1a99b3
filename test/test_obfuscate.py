"""End-to-end tests of SQL obfuscation for Python checks in `agent run`: a
check calls zephrel_agent.obfuscate_sql and obfuscate_sql_exec_plan and
reports what it got as service-check messages, which reach the local test
receiver."""

import json
import os
import sys
from pathlib import Path

import pytest

SOURCE = Path(os.environ.get("KELVANE_SOURCE", Path(__file__).resolve().parents[1]))
sys.path.insert(0, str(SOURCE / "tools"))
sys.path.insert(0, str(SOURCE / "test"))

from receiver_client import Receiver, poll, received_service_checks  # noqa: E402
from test_agent import Running, env_for  # noqa: E402
from test_python_callbacks import setup_checks  # noqa: E402
from test_python_checks import AGENT  # noqa: E402

pytestmark = [pytest.mark.skipif(not AGENT.exists(), reason=f"{AGENT} is not built")]

OBFUSCATE_CHECK = '''
import json
import zephrel_agent
from kelvane_checks.base import AgentCheck

PLAN = json.dumps({"Plan": {"Node Type": "Seq Scan", "Relation Name": "users", "Total Cost": 12.5,
                            "Filter": "(name = 'bob'::text)", "Output": ["id", "name"],
                            "Plan Rows": 3}})

class CbObfuscate(AgentCheck):
    def report(self, name, text):
        self.service_check("obf." + name, 0, ["obf:1"], None, text)

    def check(self, instance):
        self.report("sql", zephrel_agent.obfuscate_sql("SELECT * FROM users WHERE id = 42 AND name = 'bob'"))
        q = "SELECT * FROM users_2021 WHERE id1 = 5"
        self.report("digits_on", zephrel_agent.obfuscate_sql(q, json.dumps({"replace_digits": True})))
        self.report("digits_off", zephrel_agent.obfuscate_sql(q, json.dumps({"replace_digits": False})))
        self.report("plan", zephrel_agent.obfuscate_sql_exec_plan(PLAN, False))
        self.report("plan_normalized", zephrel_agent.obfuscate_sql_exec_plan(PLAN, True))
        for name, call in [("bad_options", lambda: zephrel_agent.obfuscate_sql("SELECT 1", "{not json")),
                           ("bad_sql", lambda: zephrel_agent.obfuscate_sql("SELECT 'open")),
                           ("bad_plan", lambda: zephrel_agent.obfuscate_sql_exec_plan('{"Plan": ', False))]:
            try:
                call()
                self.report(name, "no error")
            except RuntimeError as e:
                self.report(name, "RuntimeError: %s" % e)
'''


def messages(rx):
    out = {}
    for c in received_service_checks(rx):
        if c["check"].startswith("obf."):
            out[c["check"][4:]] = c.get("message", "")
    return out


def test_python_checks_obfuscate_queries_and_plans(tmp_path):
    with Receiver() as rx:
        conf, _ = setup_checks(tmp_path, {"cbobfuscate": OBFUSCATE_CHECK}, kel_url=rx.url,
                               **{"enable_payloads.service_checks": True})
        r = Running(tmp_path, conf, env=env_for(tmp_path, ZR_APM_FEATURES="sql_cache"))
        try:
            want = {"sql", "digits_on", "digits_off", "plan", "plan_normalized", "bad_options", "bad_sql", "bad_plan"}
            try:
                poll(lambda: want <= set(messages(rx)), 90, "every obfuscation answer")
            except TimeoutError as e:
                # Which answers came, whether the agent still runs, and what it said.
                raise AssertionError((str(e), sorted(messages(rx)), r.proc.poll(), r.output()[-3000:])) from e
            m = messages(rx)
            assert m["sql"] == "SELECT * FROM users WHERE id = ? AND name = ?"
            # The cache is on: the same text with other options gets its own answer.
            assert m["digits_on"] == "SELECT * FROM users_? WHERE id? = ?"
            assert m["digits_off"] == "SELECT * FROM users_2021 WHERE id1 = ?"

            plan = json.loads(m["plan"])["Plan"]
            assert plan["Node Type"] == "Seq Scan" and plan["Relation Name"] == "users"
            assert plan["Total Cost"] == 12.5 and plan["Plan Rows"] == 3
            assert plan["Filter"] == "( name = ? :: text )"
            assert plan["Output"] == ["?", "?"]
            normalized = json.loads(m["plan_normalized"])["Plan"]
            assert normalized["Total Cost"] == "?" and normalized["Plan Rows"] == "?"
            assert normalized["Node Type"] == "Seq Scan"
            assert "bob" not in m["plan"] and "bob" not in m["plan_normalized"]

            assert m["bad_options"].startswith("RuntimeError: ") and "parse error" in m["bad_options"]
            assert m["bad_sql"] == "RuntimeError: at position 13: unexpected EOF in string"
            assert m["bad_plan"] == "RuntimeError: unexpected end of JSON input"
            assert r.stop() == 0
        finally:
            r.kill()
