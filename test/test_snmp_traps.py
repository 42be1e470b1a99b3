"""End-to-end tests of the SNMP traps server in `agent run`: traps and informs
sent by net-snmp's snmptrap and snmpinform become JSON logs at the test
receiver's "/api/v2/logs"; version 1, version 3 and unknown communities are
counted as auth errors in the expvar map "snmp_traps" and shown under "SNMP
Traps" by `agent status`; a start without community strings shows its error
there."""

import json
import os
import shutil
import signal
import socket
import subprocess
import sys
import urllib.request
from pathlib import Path

import pytest

sys.path.insert(0, str(Path(__file__).resolve().parent))

from test_agent import AGENT, agent, free_port, poll, running, write_config  # noqa: E402,F401
from receiver_client import Receiver  # noqa: E402

pytestmark = [
    pytest.mark.skipif(not AGENT.exists(), reason=f"{AGENT} is not built"),
    pytest.mark.skipif(not shutil.which("snmptrap") or not shutil.which("snmpinform"),
                       reason="net-snmp's snmptrap and snmpinform are needed"),
]

TRAP_OID = ".1.3.6.1.4.1.8072.2.3.0.1"


def snmp_env(tmp_path):
    """net-snmp's tools with no MIBs and no configuration but the test's."""
    d = tmp_path / "snmp"
    d.mkdir(exist_ok=True)
    env = dict(os.environ, SNMPCONFPATH=str(d), SNMP_PERSISTENT_DIR=str(d), MIBS="", MIBDIRS=str(d))
    return env


def send(tmp_path, tool, *args, timeout=20):
    return subprocess.run([tool, "-On", *args], capture_output=True, text=True, timeout=timeout,
                          env=snmp_env(tmp_path))


def fetch_vars(port):
    try:
        with urllib.request.urlopen(f"http://127.0.0.1:{port}/debug/vars", timeout=5) as resp:
            return json.loads(resp.read().decode())
    except (OSError, ValueError):
        return None


def logs_posted(rx):
    out = []
    for req in rx.requests(path="/api/v2/logs"):
        if req.body:
            out.extend(json.loads(req.body))
    return out


def traps_config(tmp_path, rx, port, communities):
    return write_config(
        tmp_path, logs_enabled=True, snmp_traps_enabled=True,
        logs_config={"logs_zr_url": f"127.0.0.1:{rx.port}", "logs_no_ssl": True},
        snmp_traps_config={"port": port, "bind_host": "127.0.0.1", "community_strings": communities})


def test_traps_and_informs_reach_the_intake_and_rejects_are_counted(tmp_path, running):
    port = free_port(socket.SOCK_DGRAM)
    dest = f"127.0.0.1:{port}"
    with Receiver() as rx:
        conf, settings = traps_config(tmp_path, rx, port, ["public", "other"])
        r = running(conf)
        r.wait_for_output(f"Start listening for traps on {dest}")
        r.wait_for_output("logs-agent started")

        t = send(tmp_path, "snmptrap", "-v2c", "-c", "public", dest, "1000", TRAP_OID,
                 ".1.3.6.1.4.1.8072.2.3.2.1", "i", "123456", ".1.3.6.1.4.1.1.1", "s", "a<b>&c")
        assert t.returncode == 0, t.stderr
        i = send(tmp_path, "snmpinform", "-v2c", "-c", "public", "-r", "2", "-t", "5", dest, "4242", TRAP_OID)
        assert i.returncode == 0, i.stderr

        def two():
            got = logs_posted(rx)
            return got if len(got) >= 2 else None

        msgs = poll(two, 40, "the trap and the inform at the intake")
        by_uptime = {json.loads(m["message"])["uptime"]: m for m in msgs}
        assert set(by_uptime) == {1000, 4242}, msgs
        trap, inform = by_uptime[1000], by_uptime[4242]
        assert trap["message"] == (
            '{"oid":"1.3.6.1.4.1.8072.2.3.0.1","uptime":1000,"variables":['
            '{"oid":"1.3.6.1.4.1.8072.2.3.2.1","type":"integer","value":123456},'
            '{"oid":"1.3.6.1.4.1.1.1","type":"string","value":"a\\u003cb\\u003e\\u0026c"}]}'), trap
        assert json.loads(inform["message"]) == {"oid": "1.3.6.1.4.1.8072.2.3.0.1", "uptime": 4242,
                                                 "variables": None}
        for m in (trap, inform):
            tags = m["zrtags"].split(",")
            assert "snmp_version:2" in tags and "snmp_device:127.0.0.1" in tags, m
            assert (m["service"], m["zrsource"], m["status"]) == ("snmp", "snmp", "info"), m

        # Dropped by the credentials check: version 1, version 3, and a
        # community that differs only in case.
        assert send(tmp_path, "snmptrap", "-v1", "-c", "public", dest, ".1.3.6.1.4.1.8072", "127.0.0.1", "6", "1",
                    "55").returncode == 0
        assert send(tmp_path, "snmptrap", "-v3", "-u", "someone", "-l", "authPriv", "-a", "SHA", "-A", "authpass123",
                    "-x", "AES", "-X", "privpass123", "-e", "0x8000000001020304", dest, "0",
                    TRAP_OID).returncode == 0
        assert send(tmp_path, "snmptrap", "-v2c", "-c", "Public", dest, "7", TRAP_OID).returncode == 0

        want = {"Packets": 2, "PacketsAuthErrors": 3}
        got = {}

        def counted():
            got.update((fetch_vars(settings["expvar_port"]) or {}).get("snmp_traps", {}))
            return got == want

        poll(counted, 30, f"the counters {want}")
        assert got == want
        status = agent(tmp_path, "-c", str(conf), "status")
        assert status.returncode == 0, status.stderr
        text = status.stdout
        assert "==========\nSNMP Traps\n==========\n  Packets: 2\n  Packets Auth Errors: 3\n" in text, text
        assert len(logs_posted(rx)) == 2
        out = r.output()
        assert out.count("Invalid credentials from 127.0.0.1:") == 3, out
        assert r.stop(signal.SIGINT) == 0, r.output()
        out = r.output()
        assert f"Stop listening on {dest}" in out
        assert out.index(f"Stop listening on {dest}") < out.index("logs-agent stopped")
        assert "Public" not in Path(settings["log_file"]).read_text()


def test_a_start_without_community_strings_shows_its_error(tmp_path, running):
    port = free_port(socket.SOCK_DGRAM)
    with Receiver() as rx:
        conf, _ = traps_config(tmp_path, rx, port, [])
        r = running(conf)
        want = "`community_strings` is required and must be non-empty"
        r.wait_for_output(f"Failed to start snmp-traps server: {want}")
        r.wait_for_output("logs-agent started")

        def shown():
            s = agent(tmp_path, "-c", str(conf), "status")
            return s.stdout if s.returncode == 0 else None

        text = poll(shown, 30, "the status page")
        assert f"SNMP Traps\n==========\n  Error: {want}\n  Packets: 0\n  Packets Auth Errors: 0\n" in text, text
        assert r.stop(signal.SIGINT) == 0, r.output()


def test_traps_need_log_collection(tmp_path, running):
    conf, _ = write_config(tmp_path, snmp_traps_enabled=True,
                           snmp_traps_config={"port": free_port(socket.SOCK_DGRAM), "community_strings": ["public"]})
    r = running(conf)
    r.wait_for_output("snmp-traps server did not start, as log collection is disabled. Please enable log collection "
                      "to collect and forward traps.")
    assert r.stop(signal.SIGINT) == 0, r.output()
    assert "Start listening for traps" not in r.output()
