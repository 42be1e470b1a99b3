"""End-to-end tests of Python checks in `agent run`: checks from
`additional_checksd` with their conf.d files run on their interval and
report their status, the runtime reports its version, a check named after a
standard module is refused, and SIGINT stops the agent while a check sleeps.

Registered DISABLED until the collector and the conf.d file provider are
wired into `agent run`."""

import json
import os
import signal
import socket
import sys
import time
from pathlib import Path

import pytest

SOURCE = Path(os.environ.get("KELVANE_SOURCE", Path(__file__).resolve().parents[1]))
BIN = Path(os.environ.get("KELVANE_BIN", SOURCE / "build" / "bin"))
AGENT = BIN / "agent"
sys.path.insert(0, str(SOURCE / "tools"))
sys.path.insert(0, str(SOURCE / "test"))

from receiver_client import Receiver, poll, received_service_checks  # noqa: E402
from test_agent import API_KEY, Running, env_for, free_port, write_config  # noqa: E402

pytestmark = pytest.mark.skipif(not AGENT.exists(), reason=f"{AGENT} is not built")

CHECKS = {
    "barok.py": "from kelvane_checks.base import AgentCheck\n\n"
                "class BarOk(AgentCheck):\n"
                "    def check(self, instance):\n"
                "        pass\n",
    "barfail.py": "from kelvane_checks.base import AgentCheck\n\n"
                  "class BarFail(AgentCheck):\n"
                  "    def check(self, instance):\n"
                  "        raise ValueError(\"bar failure 42\")\n",
    "barimports.py": "import sqlite3, ssl\nfrom kelvane_checks.base import AgentCheck\n\n"
                     "class BarImports(AgentCheck):\n"
                     "    def check(self, instance):\n"
                     "        ssl.create_default_context()\n"
                     "        sqlite3.connect(':memory:').close()\n",
    "barsleep.py": "import time\nfrom kelvane_checks.base import AgentCheck\n\n"
                   "class BarSleep(AgentCheck):\n"
                   "    def check(self, instance):\n"
                   "        time.sleep(600)\n",
}


def setup_checks(tmp_path, names, **settings):
    checksd = tmp_path / "checks.d"
    confd = tmp_path / "conf.d"
    checksd.mkdir()
    confd.mkdir()
    for name in names:
        if name in CHECKS:
            (checksd / name).write_text(CHECKS[name])
        stem = name[:-3] if name.endswith(".py") else name
        (confd / f"{stem}.yaml").write_text("init_config:\n\ninstances:\n  - min_collection_interval: 1\n")
    return write_config(tmp_path, additional_checksd=str(checksd), confd_path=str(confd), **settings)


def fake_python_first(tmp_path):
    fake = tmp_path / "fakebin"
    fake.mkdir()
    (fake / "python3").write_text("#!/bin/sh\necho fake python3 was run >&2\nexit 3\n")
    (fake / "python3").chmod(0o755)
    return env_for(tmp_path, PATH=f"{fake}:{os.environ.get('PATH', '')}", PYTHONHOME="/nonexistent")


def service_checks(rx):
    return received_service_checks(rx)


def series(rx):
    return [s for req in rx.requests(path="/api/v1/series") for s in req.json()["series"]]


def test_checks_report_their_status_and_the_runtime_its_version(tmp_path):
    with Receiver() as rx:
        conf, _ = setup_checks(tmp_path, ["barok.py", "barfail.py", "barimports.py"], kel_url=rx.url,
                               **{"enable_payloads.service_checks": True})
        r = Running(tmp_path, conf, env=fake_python_first(tmp_path))
        try:
            r.wait_for_output("Embedding Python 3.11")

            def status_of(check):
                for c in service_checks(rx):
                    if c.get("check") == "kelvane.agent.check_status" and f"check:{check}" in c.get("tags", []):
                        return c["status"]
                return None

            poll(lambda: status_of("barok") is not None and status_of("barfail") is not None
                 and status_of("barimports") is not None, 60, "check_status of the checks")
            assert status_of("barok") == 0
            assert status_of("barfail") == 2
            assert status_of("barimports") == 0

            def tagged(name, tag):
                return any(s["metric"] == name and tag in s.get("tags", []) for s in series(rx))

            poll(lambda: tagged("kelvane.agent.python.version", "python_version:3"), 40, "python version gauge")
            poll(lambda: tagged("zephrel.agent.check_ready", "status:python3"), 40, "check_ready gauge")
            assert r.stop() == 0
        finally:
            r.kill()
        assert "fake python3 was run" not in r.output()


def test_check_named_after_a_standard_module_is_refused(tmp_path):
    conf, base = setup_checks(tmp_path, ["this"])
    r = Running(tmp_path, conf)
    try:
        r.wait_for_output("Embedding Python 3.11")
        poll(lambda: "no check module 'this' in the check folders" in
             (tmp_path / "agent.log").read_text(errors="replace"), 40, "the load error of 'this'")
        assert r.stop() == 0
    finally:
        r.kill()
    assert "Beautiful is better than ugly" not in r.output()


def test_sigint_stops_the_agent_while_a_check_sleeps(tmp_path):
    conf, _ = setup_checks(tmp_path, ["barsleep.py"])
    r = Running(tmp_path, conf)
    try:
        r.wait_for_output("Embedding Python 3.11")
        poll(lambda: "barsleep" in (tmp_path / "agent.log").read_text(errors="replace"), 40, "barsleep scheduled")
        start = time.monotonic()
        assert r.stop(signal.SIGINT, timeout=15) == 0
        assert time.monotonic() - start < 15
    finally:
        r.kill()
