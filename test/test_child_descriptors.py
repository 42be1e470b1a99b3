"""End-to-end test of what the agent's children inherit: a command a check
starts (through `get_subprocess_output`) that outlives the agent holds none
of the agent's sockets, and a new agent starts on the same ports (local API,
GUI, expvar page, health probe) while it lives on."""

import os
import signal
import subprocess
from pathlib import Path

import pytest

from test_agent import AGENT, Running, free_port, poll, write_config  # noqa: F401

# Once the test has made the "go" file (every server listens by then), the
# command leaves one sleeper in a session of its own (the agent's stop kills
# only the command's process group) and writes its pid to the marker.
LINGER_CHECK = """
import util
from kelvane_checks.base import AgentCheck

class Linger(AgentCheck):
    def check(self, instance):
        go, marker = instance["go"], instance["marker"]
        script = ("[ -e %s ] && [ ! -s %s ] && { setsid sleep 600 </dev/null >/dev/null 2>&1 & "
                  "echo $! > %s.tmp; mv %s.tmp %s; }") % (go, marker, marker, marker, marker)
        util.get_subprocess_output(["/bin/sh", "-c", script], [])
"""


def sockets_of(pid):
    held = []
    for fd in os.listdir(f"/proc/{pid}/fd"):
        try:
            target = os.readlink(f"/proc/{pid}/fd/{fd}")
        except OSError:
            continue
        if target.startswith("socket:"):
            held.append(f"{fd} -> {target}")
    return held


def answers(port, scheme="http"):
    out = subprocess.run(["curl", "-sS", "-k", "--http1.1", "--noproxy", "*", "-m", "5", "-o", "/dev/null", "-w",
                          "%{http_code}", f"{scheme}://127.0.0.1:{port}/"], capture_output=True, text=True,
                         timeout=20)
    return out.stdout.strip() not in ("", "000")


def test_a_check_command_that_outlives_the_agent_holds_none_of_its_ports(tmp_path):
    checksd = tmp_path / "checks.d"
    confd = tmp_path / "conf.d"
    checksd.mkdir()
    confd.mkdir()
    go = tmp_path / "go"
    marker = tmp_path / "sleeper.pid"
    (checksd / "linger.py").write_text(LINGER_CHECK)
    (confd / "linger.yaml").write_text("init_config:\n\ninstances:\n  - min_collection_interval: 1\n"
                                       f"    go: {str(go)!r}\n    marker: {str(marker)!r}\n")
    conf, settings = write_config(tmp_path, additional_checksd=str(checksd), confd_path=str(confd),
                                  check_state_root_path=str(tmp_path / "state"), GUI_port=free_port(),
                                  health_port=free_port())
    ports = {"local API": (settings["cmd_port"], "https"), "GUI": (settings["GUI_port"], "http"),
             "expvar page": (int(settings["expvar_port"]), "http"), "health probe": (settings["health_port"], "http")}
    sleeper = None
    first = Running(tmp_path, conf, name="first")
    second = None
    try:
        for name, (port, scheme) in ports.items():
            poll(lambda: answers(port, scheme) or first.proc.poll() is not None, 30, f"the first agent's {name}")
            assert first.proc.poll() is None, first.output()
        # Started once every server listens: it could take them all.
        go.touch()
        poll(lambda: marker.exists() or first.proc.poll() is not None, 60, "the check's sleeper")
        assert first.proc.poll() is None, first.output()
        sleeper = int(marker.read_text())
        assert sockets_of(sleeper) == []
        assert first.stop() == 0, first.output()

        second = Running(tmp_path, conf, name="second")
        for name, (port, scheme) in ports.items():
            poll(lambda: answers(port, scheme) or second.proc.poll() is not None, 30, f"the second agent's {name}")
            assert second.proc.poll() is None, second.output()
        log = (tmp_path / "agent.log").read_text(errors="replace")
        assert "address already in use" not in log.lower()
        assert os.path.exists(f"/proc/{sleeper}"), "the sleeper lived on through the restart"
        assert second.stop() == 0, second.output()
    finally:
        first.kill()
        if second:
            second.kill()
        if sleeper:
            try:
                os.kill(sleeper, signal.SIGKILL)
            except ProcessLookupError:
                pass
