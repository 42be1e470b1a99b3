"""End-to-end tests of the stop of `agent run`: whatever a check or a peer is
doing (a Python check asleep in `check`, one whose `cancel` never returns, a
check instance whose TCP peer accepts and never answers, a child process
that ignores the stop signals, the intake itself silent), SIGINT or SIGTERM
ends the process within 10 s with status 0 and "See ya!" in the log; the
service commands wait for a stop that takes the logs agent's grace; and
with the forwarder's disk storage on, what could not be sent is written to
disk at the stop and sent after a restart."""

import json
import os
import signal
import socket
import sys
import threading
import time
from pathlib import Path

import pytest

SOURCE = Path(os.environ.get("KELVANE_SOURCE", Path(__file__).resolve().parents[1]))
BIN = Path(os.environ.get("KELVANE_BIN", SOURCE / "build" / "bin"))
AGENT = BIN / "agent"
sys.path.insert(0, str(SOURCE / "tools"))
sys.path.insert(0, str(SOURCE / "test"))

from receiver_client import Receiver, poll  # noqa: E402
from test_agent import Running, agent, env_for, free_port, write_config  # noqa: E402

pytestmark = pytest.mark.skipif(not AGENT.exists(), reason=f"{AGENT} is not built")

STOP_LIMIT = 10.0

# Each check writes its marker file once it is where it stays.
CHECKS = {
    "stuck_sleep.py": """
import time
from kelvane_checks.base import AgentCheck

class StuckSleep(AgentCheck):
    def check(self, instance):
        open(instance["marker"], "w").close()
        time.sleep(3600)
""",
    "stuck_cancel.py": """
import threading
from kelvane_checks.base import AgentCheck

class StuckCancel(AgentCheck):
    def check(self, instance):
        open(instance["marker"], "w").close()

    def cancel(self):
        threading.Event().wait()
""",
    "silent_peer.py": """
import socket
from kelvane_checks.base import AgentCheck

class SilentPeer(AgentCheck):
    def check(self, instance):
        s = socket.create_connection((instance["host"], instance["port"]))
        s.sendall(b"HELLO\\r\\n")
        open(instance["marker"], "w").close()
        s.recv(1)
""",
    "stubborn_child.py": """
import util
from kelvane_checks.base import AgentCheck

class StubbornChild(AgentCheck):
    def check(self, instance):
        script = "trap '' INT TERM HUP; echo $$ > %s; exec sleep 3600" % instance["marker"]
        util.get_subprocess_output(["/bin/sh", "-c", script], [])
""",
}


class SilentPeer:
    """A loopback TCP server that accepts connections and never answers."""

    def __init__(self):
        self.sock = socket.socket()
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(16)
        self.port = self.sock.getsockname()[1]
        self.conns = []
        self.closed = False
        threading.Thread(target=self._accept, daemon=True).start()

    def _accept(self):
        while not self.closed:
            try:
                conn, _ = self.sock.accept()
            except OSError:
                return
            self.conns.append(conn)

    def close(self):
        self.closed = True
        self.sock.close()
        for c in self.conns:
            c.close()


def instance(**fields):
    body = "".join(f"    {k}: {v!r}\n" for k, v in fields.items())
    return "init_config:\n\ninstances:\n  - min_collection_interval: 1\n" + body


def setup_stuck_checks(tmp_path, peer_port):
    checksd = tmp_path / "checks.d"
    confd = tmp_path / "conf.d"
    checksd.mkdir()
    confd.mkdir()
    markers = {}
    for name, code in CHECKS.items():
        stem = name[:-3]
        (checksd / name).write_text(code)
        markers[stem] = tmp_path / f"{stem}.marker"
        fields = {"marker": str(markers[stem])}
        if stem == "silent_peer":
            fields.update(host="127.0.0.1", port=peer_port)
        (confd / f"{stem}.yaml").write_text(instance(**fields))
    return checksd, confd, markers


def child_pid(marker):
    try:
        return int(marker.read_text().strip())
    except (OSError, ValueError):
        return None


def alive(pid):
    try:
        with open(f"/proc/{pid}/stat") as f:
            return f.read().split(") ")[-1][0] != "Z"
    except OSError:
        return False


def kill_child(marker):
    pid = child_pid(marker)
    if pid is not None and alive(pid):
        os.kill(pid, signal.SIGKILL)


def log_text(tmp_path):
    path = tmp_path / "agent.log"
    return path.read_text(errors="replace") if path.exists() else ""


# With SIGINT the intake's port is closed; with SIGTERM the intake is the
# silent peer too, so that the forwarder's requests (the API key's
# validation among them) hang as well.
@pytest.mark.parametrize("sig,silent_intake", [(signal.SIGINT, False), (signal.SIGTERM, True)],
                         ids=["SIGINT", "SIGTERM-silent-intake"])
def test_stop_ends_whatever_the_checks_and_peers_do(tmp_path, sig, silent_intake):
    peer = SilentPeer()
    checksd, confd, markers = setup_stuck_checks(tmp_path, peer.port)
    intake = peer.port if silent_intake else free_port()
    conf, _ = write_config(tmp_path, additional_checksd=str(checksd), confd_path=str(confd),
                           kel_url=f"http://127.0.0.1:{intake}", cloud_provider_metadata=[],
                           check_runners=6, log_level="info")
    r = Running(tmp_path, conf)
    try:
        # Every check is where it stays, and the stuck-cancel check ran.
        poll(lambda: all(m.exists() and (stem != "stubborn_child" or m.read_text().strip())
                         for stem, m in markers.items()) or r.proc.poll() is not None,
             40, "every check in its stuck state")
        assert r.proc.poll() is None, r.output()
        start = time.monotonic()
        r.proc.send_signal(sig)
        try:
            status = r.proc.wait(timeout=STOP_LIMIT)
        except Exception:
            pytest.fail(f"the agent did not stop within {STOP_LIMIT}s:\n{log_text(tmp_path)[-4000:]}")
        took = time.monotonic() - start
        print(f"stop after {signal.Signals(sig).name} took {took:.2f}s")
        assert status == 0, r.output()
        assert took < STOP_LIMIT
        log = log_text(tmp_path)
        assert "See ya!" in log
        assert "terminate called" not in r.output()
        # The command a check started through the agent, deaf to the stop
        # signals, was killed with its group by the runner's stop.
        pid = child_pid(markers["stubborn_child"])
        poll(lambda: not alive(pid), 5, f"the end of the check's command {pid}")
    finally:
        r.kill()
        kill_child(markers["stubborn_child"])
        peer.close()


def test_queued_transactions_go_to_disk_at_the_stop_and_out_after_a_restart(tmp_path):
    storage = tmp_path / "transactions"
    port = free_port()
    settings = dict(kel_url=f"http://127.0.0.1:{port}", cloud_provider_metadata=[],
                    forwarder_storage_path=str(storage), forwarder_storage_max_size_in_bytes=50_000_000,
                    # The machine's own disk use is not this test's business: past
                    # the default 80% the forwarder rightly stores nothing.
                    forwarder_storage_max_disk_ratio=0.999,
                    forwarder_backoff_base=1, forwarder_backoff_max=1, log_level="debug")
    # First run: nothing listens on the intake's port.
    conf, _ = write_config(tmp_path, hostname="e2e-before-restart", **settings)
    r = Running(tmp_path, conf, name="first")
    try:
        poll(lambda: "rescheduling it" in log_text(tmp_path) or r.proc.poll() is not None,
             40, "a failed send")
        assert r.proc.poll() is None, r.output()
        # Held in memory so far: the stop writes them out.
        assert not [p for p in storage.rglob("*") if p.is_file()]
        start = time.monotonic()
        assert r.stop(signal.SIGINT, timeout=STOP_LIMIT) == 0
        assert time.monotonic() - start < STOP_LIMIT
    finally:
        r.kill()
    assert "See ya!" in log_text(tmp_path)
    stored = [p for p in storage.rglob("*") if p.is_file()]
    assert stored, f"nothing written under {storage}:\n{log_text(tmp_path)[-3000:]}"

    # Second run: the intake answers on that port; what the first run
    # stored is sent, under the first run's host name.
    with Receiver(port=port) as rx:
        conf, _ = write_config(tmp_path, hostname="e2e-after-restart", **settings)
        r = Running(tmp_path, conf, name="second")
        try:
            def replayed():
                return any(b"e2e-before-restart" in req.body for req in rx.requests())

            poll(lambda: replayed() or r.proc.poll() is not None, 40, "the stored transactions at the receiver")
            assert replayed(), r.output()
            assert r.stop(signal.SIGINT, timeout=STOP_LIMIT) == 0
        finally:
            r.kill()


def test_the_logs_agent_gets_its_grace_and_forced_stop_before_the_process_ends(tmp_path):
    # The intake accepts the logs agent's requests and never answers: its
    # stop holds until the grace, then the forced stop ends the sends. The
    # grace is longer than the bound of the rest of the stop.
    grace, forced_wait = 9, 5
    peer = SilentPeer()
    confd = tmp_path / "conf.d"
    (confd / "app.d").mkdir(parents=True)
    app_log = tmp_path / "app.log"
    app_log.write_text("".join(f"line {i}\n" for i in range(20)))
    (confd / "app.d" / "conf.yaml").write_text(
        f"logs:\n  - type: file\n    path: {app_log}\n    service: app\n    source: e2e\n"
        "    start_position: beginning\n")
    conf, _ = write_config(tmp_path, logs_enabled=True, confd_path=str(confd), cloud_provider_metadata=[],
                           log_level="info", logs_config={
                               "logs_zr_url": f"127.0.0.1:{peer.port}", "logs_no_ssl": True, "use_http": True,
                               "batch_wait": 1, "stop_grace_period": grace, "run_path": str(tmp_path)})
    r = Running(tmp_path, conf)
    try:
        # The start is over (its connectivity probe timed out on the first
        # connection) and a batch is on its way to the silent intake.
        r.wait_for_output("logs-agent started")
        poll(lambda: len(peer.conns) >= 2 or r.proc.poll() is not None, 40, "a batch sent to the logs intake")
        assert r.proc.poll() is None, r.output()
        start = time.monotonic()
        limit = grace + forced_wait + 1
        status = r.stop(signal.SIGINT, timeout=limit)
        took = time.monotonic() - start
        print(f"stop took {took:.2f}s")
        log = log_text(tmp_path)
        assert "Timed out when stopping logs-agent, forcing it to stop now" in log, log[-4000:]
        assert log.index("Timed out when stopping logs-agent") < log.rindex("See ya!")
        assert "had not stopped" not in log, log[-4000:]
        assert status == 0, r.output()
        assert grace <= took < limit
    finally:
        r.kill()
        peer.close()


def started_at(pid):
    """The start time of the process `pid` (ticks since boot), None when
    there is no such live process: with its process ID it names one process,
    as IDs are used again."""
    try:
        with open(f"/proc/{pid}/stat") as f:
            fields = f.read().rsplit(") ", 1)[-1].split()
    except OSError:
        return None
    return None if fields[0] == "Z" else int(fields[19])


def test_the_service_commands_wait_for_the_logs_agent_grace(tmp_path):
    # The agent runs as the service; the logs intake accepts and never
    # answers, and the logs agent's grace is longer than the commands' own
    # 10 s: restart-service returns 0 once the old agent has ended after
    # its grace and starts the new one; stopservice returns 0 once that one
    # has ended.
    grace = 20
    peer = SilentPeer()
    confd = tmp_path / "conf.d"
    (confd / "app.d").mkdir(parents=True)
    app_log = tmp_path / "app.log"
    app_log.write_text("".join(f"line {i}\n" for i in range(20)))
    (confd / "app.d" / "conf.yaml").write_text(
        f"logs:\n  - type: file\n    path: {app_log}\n    service: app\n    source: e2e\n"
        "    start_position: beginning\n")
    conf, _ = write_config(tmp_path, logs_enabled=True, confd_path=str(confd), log_level="info", logs_config={
        "logs_zr_url": f"127.0.0.1:{peer.port}", "logs_no_ssl": True, "use_http": True, "batch_wait": 1,
        "stop_grace_period": grace, "run_path": str(tmp_path)})
    env = env_for(tmp_path, KELVANE_REGISTRY_ROOT=str(tmp_path / "registry"))
    key = tmp_path / "registry" / "hkey_local_machine" / "software" / "kelvane" / "kelvane agent"
    key.mkdir(parents=True)
    (key / "values.json").write_text(json.dumps({"configroot": {"type": 1, "data": str(conf)}}))
    assert agent(tmp_path, "installservice", env=env).returncode == 0
    pid_file = tmp_path / "services" / "KelvaneAgent" / "pid"
    output = tmp_path / "services" / "KelvaneAgent" / "output.log"

    def started(count):
        poll(lambda: log_text(tmp_path).count("logs-agent started") >= count, 60, f"logs-agent start #{count}")
        # Past the connectivity probe: a batch is on its way to the intake.
        base = len(peer.conns)
        poll(lambda: len(peer.conns) >= base + 1, 40, "a batch sent to the logs intake")

    try:
        p = agent(tmp_path, "start-service", env=env)
        assert p.returncode == 0, p.stdout + p.stderr
        started(1)
        first = int(pid_file.read_text())
        first_start = started_at(first)
        start = time.monotonic()
        p = agent(tmp_path, "restart-service", env=env, timeout=grace + 60)
        took = time.monotonic() - start
        print(f"restart-service took {took:.2f}s")
        assert p.returncode == 0, p.stdout + p.stderr + log_text(tmp_path)[-3000:]
        assert started_at(first) != first_start, "the old agent has ended"
        assert took >= grace, "the old agent had its grace"
        assert "Timed out when stopping logs-agent, forcing it to stop now" in log_text(tmp_path)
        second = int(pid_file.read_text())
        second_start = started_at(second)
        assert second_start is not None and (second, second_start) != (first, first_start), "the new agent runs"

        started(2)
        start = time.monotonic()
        p = agent(tmp_path, "stopservice", env=env, timeout=grace + 60)
        took = time.monotonic() - start
        print(f"stopservice took {took:.2f}s")
        assert p.returncode == 0, p.stdout + p.stderr + log_text(tmp_path)[-3000:]
        assert took >= grace
        assert started_at(second) != second_start and not pid_file.exists()
        assert "had not stopped" not in log_text(tmp_path), log_text(tmp_path)[-4000:]
    finally:
        if pid_file.exists():
            os.kill(int(pid_file.read_text()), signal.SIGKILL)
        peer.close()
        if output.exists():
            print(output.read_text(errors="replace")[-3000:])


def test_a_start_held_past_the_bound_ends_with_a_failure_naming_its_step(tmp_path):
    # A check configuration's secret comes from a backend that never answers
    # (within its own generous time-out): the start holds on it.
    marker = tmp_path / "backend.pid"
    backend = tmp_path / "backend.sh"
    backend.write_text(f"#!/bin/sh\necho $$ > '{marker}'\nexec sleep 120\n")
    backend.chmod(0o700)
    confd = tmp_path / "conf.d"
    confd.mkdir()
    (confd / "held.yaml").write_text("init_config:\n\ninstances:\n  - password: ENC[pw]\n")
    conf, _ = write_config(tmp_path, confd_path=str(confd), cloud_provider_metadata=[], log_level="info",
                           secret_backend_command=str(backend), secret_backend_timeout=120)
    r = Running(tmp_path, conf)
    try:
        poll(lambda: child_pid(marker) or r.proc.poll() is not None, 40, "the secret backend asked")
        assert r.proc.poll() is None, r.output()
        start = time.monotonic()
        status = r.stop(signal.SIGTERM, timeout=STOP_LIMIT + 2)
        took = time.monotonic() - start
        log = log_text(tmp_path)
        assert status != 0, log[-4000:]
        assert ("The start did not end within 8s of the stop request (signal 'terminated'): still loading the check "
                "configurations; ending the process") in log, log[-4000:]
        assert 8 <= took < STOP_LIMIT + 2
    finally:
        r.kill()
        kill_child(marker)

