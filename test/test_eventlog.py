"""End-to-end test of the event-log input of `agent run` on a systemd
journal namespace of its own: systemd-journald started for the test, entries
written with `logger` and as native datagrams, the events posted to the local
receiver's "/api/v2/logs", resumed after a restart from the bookmark kept in
registry.json, and failed subscriptions shown in `agent status`."""

import json
import os
import shutil
import signal
import socket
import subprocess
import sys
import uuid
from pathlib import Path

import pytest

sys.path.insert(0, str(Path(__file__).resolve().parent))

from test_agent import AGENT, env_for, poll, running, write_config  # noqa: E402,F401
from receiver_client import Receiver  # noqa: E402
from programs import stop_program  # noqa: E402
import control_groups  # noqa: E402

JOURNALD = "/lib/systemd/systemd-journald"
pytestmark = [
    pytest.mark.skipif(not AGENT.exists(), reason=f"{AGENT} is not built"),
    pytest.mark.skipif(os.geteuid() != 0, reason="a journal namespace needs root"),
    pytest.mark.skipif(not os.path.exists(JOURNALD) or not shutil.which("logger") or not shutil.which("journalctl"),
                       reason="systemd-journald, logger and journalctl are needed"),
]


class Journal:
    """A journald serving its own namespace; its folders go with it."""

    def __init__(self):
        self.ns = "kelt" + uuid.uuid4().hex[:8]
        self.run = Path(f"/run/systemd/journal.{self.ns}")
        self.proc = subprocess.Popen([JOURNALD, self.ns], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        poll(lambda: (self.run / "socket").exists() and (self.run / "dev-log").exists(), 20, "journald's sockets")

    def logger(self, provider, priority, text):
        """Returns once the entry is in the journal: journald reads its syslog
        and native sockets in no fixed order, so an entry sent next on the
        other socket could otherwise come before this one."""
        before = len(self.entries(provider))
        subprocess.run(["logger", "-u", str(self.run / "dev-log"), "-t", provider, "-p", priority, text], check=True)
        poll(lambda: len(self.entries(provider)) > before, 20, f"{provider}'s entry in the journal")

    def native(self, fields):
        data = b"".join(f"{k}={v}\n".encode() for k, v in fields)
        with socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM) as s:
            s.sendto(data, str(self.run / "socket"))

    def entries(self, provider):
        out = subprocess.run(["journalctl", f"--namespace={self.ns}", "-o", "json", "-t", provider],
                             capture_output=True, text=True, timeout=30).stdout
        return [json.loads(line) for line in out.splitlines() if line.strip()]

    def close(self):
        try:
            stop_program(self.proc, signal.SIGTERM, 10, "systemd-journald")
        finally:
            shutil.rmtree(self.run, ignore_errors=True)
            for folder in ("/var/log/journal", "/run/log/journal"):  # persistent or volatile
                for d in Path(folder).glob(f"*.{self.ns}"):
                    shutil.rmtree(d, ignore_errors=True)


@pytest.fixture
def journal():
    # journald does not start without the control groups (conftest.py
    # mounts them on a runner whose /sys is its own, where it can).
    why = control_groups.missing("systemd-journald")
    if why:
        pytest.skip(why)
    j = Journal()
    yield j
    j.close()


def events(rx):
    out = []
    for req in rx.requests(path="/api/v2/logs"):
        if req.body:
            out.extend(json.loads(m["message"]) for m in json.loads(req.body))
    return out


def kelbar(journal, n):
    """An error from `logger`, then a native entry with named values."""
    journal.logger("KelBar", "user.err", f"<disk> & full {n}")
    journal.native([("MESSAGE", f"Spooler running {n}"), ("SYSLOG_IDENTIFIER", "KelBar"),
                    ("KELVANE_EVENT_ID", "7036"), ("KELVANE_DATA", "param1=Spooler"),
                    ("KELVANE_DATA", f"param2=running{n}"), ("PRIORITY", "6")])


def status_text(conf, tmp_path):
    r = subprocess.run([str(AGENT), "-c", str(conf), "status"], capture_output=True, text=True, timeout=30,
                       env=env_for(tmp_path))
    return r.stdout + r.stderr


def test_events_of_a_channel_reach_the_intake_once_and_resume_after_a_restart(tmp_path, running, journal):
    confd = tmp_path / "conf.d"
    (confd / "evt.d").mkdir(parents=True)
    (confd / "evt.d" / "conf.yaml").write_text(
        "logs:\n"
        "  - type: windows_event\n    channel_path: Application\n"
        "    query: \"*[System[Provider[@Name='KelBar']]]\"\n    service: kelbar\n    source: eventlog\n"
        "  - type: windows_event\n    channel_path: NoSuch\n    service: nosuch\n"
        "  - type: windows_event\n    channel_path: Application\n    query: \"*[\"\n    service: badquery\n")
    logsrun = tmp_path / "logsrun"
    logsrun.mkdir()
    with Receiver() as rx:
        conf, _ = write_config(tmp_path, logs_enabled=True, confd_path=str(confd), log_level="info",
                               logs_config={"logs_zr_url": f"127.0.0.1:{rx.port}", "logs_no_ssl": True,
                                            "run_path": str(logsrun), "eventlog_journal_namespace": journal.ns})
        r = running(conf)
        # The sources are taken in order: once the second has failed, the
        # first one's subscription is in place.
        r.wait_for_output("Channel NoSuch was not found.", timeout=40)
        r.wait_for_output('The query "*[" is not valid.')
        journal.logger("OtherApp", "user.err", "not for us")
        kelbar(journal, 1)
        got = poll(lambda: events(rx) if len(events(rx)) >= 2 else None, 40, "the two KelBar events")
        err, info = got
        for e in got:
            assert e["Event"]["System"]["Provider"]["Name"] == "KelBar", e
            assert e["Event"]["System"]["Channel"] == "Application", e
        assert err["level"] == "Error" and err["message"] == "<disk> & full 1", err
        assert err["Event"]["EventData"]["Data"] == "<disk> & full 1", err
        assert info["level"] == "Information" and info["Event"]["System"]["EventID"] == "7036", info
        assert info["Event"]["EventData"]["Data"] == {"param1": "Spooler", "param2": "running1"}, info
        assert info["Event"]["xmlns"] == "http://schemas.microsoft.com/win/2004/08/events/event", info
        # The record id is the entry's sequence number in the journal.
        seq = {int(e["__CURSOR"].split(";i=")[1].split(";")[0], 16) for e in journal.entries("KelBar")}
        assert {int(e["Event"]["System"]["EventRecordID"]) for e in got} == seq
        assert r.stop(signal.SIGTERM) == 0, r.output()
        registry = json.loads((logsrun / "registry.json").read_text())["Registry"]
        key = "eventlog:Application;*[System[Provider[@Name='KelBar']]]"
        assert registry[key]["Offset"] == journal.entries("KelBar")[-1]["__CURSOR"], registry

        # Written while the agent is stopped: only these after the restart.
        journal.logger("KelBar", "user.warning", "while stopped")
        journal.logger("OtherApp", "user.err", "still not for us")
        journal.native([("MESSAGE", "second"), ("SYSLOG_IDENTIFIER", "KelBar"), ("KELVANE_EVENT_ID", "7040")])
        r = running(conf, name="again")
        got = poll(lambda: events(rx) if len(events(rx)) >= 4 else None, 40, "the two new KelBar events")
        assert [e["message"] for e in got[2:]] == ["while stopped", "second"], got
        assert got[2]["level"] == "Warning", got[2]
        # A bit later, still nothing twice.
        kelbar(journal, 2)
        got = poll(lambda: events(rx) if len(events(rx)) >= 6 else None, 40, "the events written after the restart")
        assert r.proc.poll() is None
        assert r.stop(signal.SIGTERM) == 0, r.output()
        got = events(rx)
        assert len(got) == 6 and all(e["Event"]["System"]["Provider"]["Name"] == "KelBar" for e in got), got


def test_failed_subscriptions_show_in_the_status_and_the_agent_runs_on(tmp_path, running, journal):
    confd = tmp_path / "conf.d"
    (confd / "evt.d").mkdir(parents=True)
    (confd / "evt.d" / "conf.yaml").write_text(
        "logs:\n"
        "  - type: windows_event\n    channel_path: NoSuch\n    service: nosuch\n"
        "  - type: windows_event\n    channel_path: Application\n    query: \"*[\"\n    service: badquery\n"
        "  - type: windows_event\n    channel_path: system\n    service: kernel\n")
    with Receiver() as rx:
        conf, _ = write_config(tmp_path, logs_enabled=True, confd_path=str(confd),
                               logs_config={"logs_zr_url": f"127.0.0.1:{rx.port}", "logs_no_ssl": True,
                                            "eventlog_journal_namespace": journal.ns})
        r = running(conf)
        r.wait_for_output("logs-agent started")

        def shown():
            text = status_text(conf, tmp_path)
            return text if text.count("Status: ") >= 3 and "Status: Pending" not in text else None

        text = poll(shown, 40, "the sources' status")
        assert "Status: Error: Channel NoSuch was not found." in text, text
        assert 'Status: Error: The query "*[" is not valid.' in text, text
        assert "Status: OK" in text, text  # channels are matched without case
        # Errors go to the agent's log, nothing to standard output but the log.
        out = r.output()
        assert "| ERROR | (pkg/logs/input/windowsevent/tailer.cpp" in out, out
        assert r.proc.poll() is None
        assert r.stop(signal.SIGTERM) == 0, r.output()
