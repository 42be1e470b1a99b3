"""End-to-end tests of the `agent` program: the command tree, `run` with its
pid file and stop signals, the expvar page, what the page of stacks asked
without pause costs it, `make run`'s script, and the agent's own series and
service check reaching the local test receiver.

The cases that run the agent wait on it (a flush, the auto-exit check
period, `make run`'s start), not the CPU: they run side by side
(test/side_by_side.py), each with its own folder and ports; the command
cases before them run one at a time."""

import atexit
import contextlib
import functools
import http.client
import inspect
import json
import os
import pty
import re
import select
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
import urllib.request
from pathlib import Path

import pytest

SOURCE = Path(os.environ.get("KELVANE_SOURCE", Path(__file__).resolve().parents[1]))
BIN = Path(os.environ.get("KELVANE_BIN", SOURCE / "build" / "bin"))
AGENT = BIN / "agent"
sys.path.insert(0, str(SOURCE / "tools"))

from receiver_client import TIME_FACTOR, Receiver, poll  # noqa: E402

sys.path.insert(0, str(Path(__file__).resolve().parent))
from side_by_side import SideBySide  # noqa: E402
from ports import free_port  # noqa: E402,F401
from prom_text import problems  # noqa: E402
from programs import stop_program  # noqa: E402

API_KEY = "0123456789abcdef0123456789abcdef"
OPENER = urllib.request.build_opener(urllib.request.ProxyHandler({}))

pytestmark = pytest.mark.skipif(not AGENT.exists(), reason=f"{AGENT} is not built")


def short_socket_path(name):
    """A Unix socket path short enough for sun_path (a case's tmp_path is
    not), in a folder of its own under /tmp: never one another run of the
    suite on this machine uses at the same time. The folder goes at exit."""
    folder = tempfile.mkdtemp(prefix="kel-", dir="/tmp")
    atexit.register(shutil.rmtree, folder, True)
    return Path(folder) / name


def env_for(tmp_path, **extra):
    env = {k: v for k, v in os.environ.items() if not k.startswith("KEL_") and k not in ("NO_COLOR", "NOTIFY_SOCKET",
                                                                                         "INVOCATION_ID")}
    env["KELVANE_SERVICE_ROOT"] = str(tmp_path / "services")
    env.update(extra)
    return env


def write_config(tmp_path, **settings):
    base = {
        "hostname": "e2e-host",
        "api_key": API_KEY,
        "log_file": str(tmp_path / "agent.log"),
        "run_path": str(tmp_path),
        "expvar_port": str(free_port()),
        "cmd_port": free_port(),
        "zepstatsd_port": free_port(socket.SOCK_DGRAM),
        "kel_url": "http://127.0.0.1:9",
        "cloud_provider_metadata": [],
        # The GUI only where a test asks for it (its default port is shared).
        "GUI_port": -1,
    }
    base.update(settings)
    conf = tmp_path / "conf"
    conf.mkdir(exist_ok=True)
    (conf / "kelvane.yaml").write_text("".join(f"{k}: {json.dumps(v)}\n" for k, v in base.items()))
    return conf, base


def agent(tmp_path, *args, env=None, timeout=60):
    return subprocess.run([str(AGENT), *args], capture_output=True, text=True, timeout=timeout,
                          env=env or env_for(tmp_path))


class Running:
    """`agent run` in the background with its output collected in a file."""

    def __init__(self, tmp_path, conf, *extra, env=None, name="run"):
        self.out_path = tmp_path / f"{name}.out"
        self.out = open(self.out_path, "w")
        self.proc = subprocess.Popen([str(AGENT), "-c", str(conf), "run", *extra], stdout=self.out,
                                     stderr=subprocess.STDOUT, env=env or env_for(tmp_path))

    def output(self):
        return self.out_path.read_text(errors="replace")

    def wait_for_output(self, text, timeout=30):
        poll(lambda: text in self.output() or self.proc.poll() is not None, timeout, repr(text))
        assert text in self.output(), self.output()

    def stop(self, sig=signal.SIGINT, timeout=30):
        """The agent's exit status; one that does not end in time is killed
        and the stop fails."""
        try:
            return stop_program(self.proc, sig, timeout, f"agent run ({self.out_path.name})")
        finally:
            self.out.close()

    def kill(self):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()
        self.out.close()


@contextlib.contextmanager
def started_agents(tmp_path):
    """A function that starts `agent run` as Running does; every agent it
    started is killed at the end."""
    started = []

    def start(*args, **kwargs):
        r = Running(tmp_path, *args, **kwargs)
        started.append(r)
        return r

    try:
        yield start
    finally:
        for r in started:
            r.kill()


@pytest.fixture
def running(tmp_path):
    with started_agents(tmp_path) as start:
        yield start


side = SideBySide(workers=16)


def with_running(case):
    """The case with `running` (as the fixture) for it alone."""
    @functools.wraps(case)
    def run(tmp_path, **params):
        with started_agents(tmp_path) as start:
            return case(tmp_path, start, **params)
    del run.__wrapped__
    run.__signature__ = inspect.Signature([p for p in inspect.signature(case).parameters.values()
                                           if p.name != "running"])
    return run


# ---- commands ------------------------------------------------------------------


def test_hostname_without_config_file_fails_with_255(tmp_path):
    p = agent(tmp_path, "-c", "/nonexistent", "hostname")
    assert p.returncode == 255
    want = "unable to set up global agent configuration: unable to load Kelvane config file: "
    assert p.stderr.startswith("Error: " + want), p.stderr
    assert p.stdout.startswith(want), p.stdout


def test_hostname_prints_the_configured_name(tmp_path):
    conf, _ = write_config(tmp_path, hostname="my-e2e-host")
    p = agent(tmp_path, "-c", str(conf), "hostname")
    assert p.returncode == 0, p.stderr
    assert p.stdout == "my-e2e-host\n"
    # The flag may also come after the command, and may name the file.
    p = agent(tmp_path, "hostname", "-c", str(conf / "kelvane.yaml"))
    assert (p.returncode, p.stdout) == (0, "my-e2e-host\n")


def run_on_terminal(args, env, timeout=20):
    """Runs the agent with a terminal as its standard output."""
    pid, fd = pty.fork()
    if pid == 0:
        os.execve(str(AGENT), [str(AGENT), *args], env)
    out = b""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        r, _, _ = select.select([fd], [], [], 0.5)
        if r:
            try:
                chunk = os.read(fd, 4096)
            except OSError:
                break
            if not chunk:
                break
            out += chunk
    _, status = os.waitpid(pid, 0)
    os.close(fd)
    return os.waitstatus_to_exitcode(status), out.decode(errors="replace")


def test_version_line_and_colours(tmp_path):
    p = agent(tmp_path, "version")
    assert p.returncode == 0
    assert re.match(r"^Agent .* - Commit: .* - Serialization version: v5\.0\.4", p.stdout), p.stdout
    assert "\x1b" not in p.stdout, "no colours when the output is no terminal"

    env = env_for(tmp_path, TERM="xterm")
    code, out = run_on_terminal(["version"], env)
    assert code == 0 and "\x1b[" in out, repr(out)
    code, out = run_on_terminal(["version"], dict(env, NO_COLOR="1"))
    assert code == 0 and "\x1b" not in out, repr(out)
    assert re.match(r"^Agent .* - Commit: .* - Serialization version: v5\.0\.4", out), repr(out)
    code, out = run_on_terminal(["-n", "version"], env)
    assert code == 0 and "\x1b" not in out, repr(out)
    code, out = run_on_terminal(["version"], dict(env, TERM="dumb"))
    assert code == 0 and "\x1b" not in out, repr(out)


def test_help_hides_hidden_and_deprecated_commands(tmp_path):
    p = agent(tmp_path, "--help")
    assert p.returncode == 0
    for name in ("run", "hostname", "version", "launch-gui", "installservice", "stopservice", "secret-helper"):
        assert re.search(rf"^\s+{re.escape(name)}\s", p.stdout, re.M), (name, p.stdout)
    for hidden in ("remote-config", "start"):
        assert not re.search(rf"^\s+{re.escape(hidden)}\s", p.stdout, re.M), (hidden, p.stdout)
    assert "Kelvane Agent at your service." in p.stdout
    # A hidden command still runs.
    assert agent(tmp_path, "remote-config", "--help").returncode == 0
    # No command at all shows the help too.
    p = agent(tmp_path)
    assert p.returncode == 0 and "run" in p.stdout


def test_errors_of_the_parser_end_with_255(tmp_path):
    p = agent(tmp_path, "no-such-command")
    assert p.returncode == 255
    assert p.stderr.startswith("Error: "), p.stderr
    p = agent(tmp_path, "config", "set", "log_level")
    assert p.returncode == 255
    assert "exactly two parameters are required: the setting name and its value" in p.stdout


def test_launch_gui_with_the_gui_off_fails_before_anything_else(tmp_path):
    conf, _ = write_config(tmp_path, GUI_port=-1)
    p = agent(tmp_path, "-c", str(conf), "launch-gui")
    assert p.returncode == 255
    assert "GUI not enabled: to enable, please set an appropriate port in your kelvane.yaml file" in p.stdout


def test_launch_gui_with_no_agent_prints_the_unreachable_text(tmp_path):
    conf, _ = write_config(tmp_path, cmd_port=free_port(), GUI_port=free_port())
    (conf / "auth_token").write_text("t" * 64)
    p = agent(tmp_path, "-c", str(conf), "launch-gui")
    assert p.returncode == 255
    assert "Could not reach agent: " in p.stdout
    assert "Make sure the agent is running before attempting to open the GUI." in p.stdout
    assert "t" * 64 not in p.stdout + p.stderr


# ---- run ---------------------------------------------------------------------------


@side.case
@with_running
def test_run_writes_and_removes_the_pid_file_and_refuses_a_second_agent(tmp_path, running):
    conf, _ = write_config(tmp_path)
    pidfile = tmp_path / "pid" / "agent.pid"
    first = running(conf, "-p", str(pidfile))
    first.wait_for_output("Starting Kelvane Agent v")
    poll(lambda: pidfile.exists() and pidfile.read_text() != "", 30, "pid file")
    assert pidfile.read_text() == str(first.proc.pid), "decimal process ID without line end"
    first.wait_for_output("Hostname is: e2e-host")

    # A second agent with the same pid file does not start.
    second = agent(tmp_path, "-c", str(conf), "run", "-p", str(pidfile))
    assert second.returncode == 255, second.stdout + second.stderr
    want = f"Pidfile already exists, please check {AGENT} isn't running or remove {pidfile}"
    assert want in second.stdout, second.stdout
    assert pidfile.read_text() == str(first.proc.pid), "the refused agent leaves the file alone"

    assert first.stop(signal.SIGINT) == 0, first.output()
    out = first.output()
    assert "Received signal 'interrupt', shutting down..." in out
    assert "See ya!" in out
    assert not pidfile.exists()


@pytest.mark.parametrize("transactional", [True, False])
@side.case
@with_running
def test_run_wires_the_check_handling_and_stops_it_in_order(tmp_path, running, transactional):
    conf, _ = write_config(tmp_path, log_level="debug", check_transactionality_enabled=transactional)
    r = running(conf)
    r.wait_for_output("Hostname is: e2e-host")
    poll(lambda: "check configuration folders: " in r.output(), 30, "component loading")
    assert r.stop(signal.SIGINT) == 0, r.output()
    out = r.output()
    assert "topology batcher is disabled" not in out
    removing, bye = out.find("Removing all Check Handlers"), out.find("See ya!")
    assert 0 <= removing < bye, out
    shutting = out.find("Shutting down forwarder {}")
    if transactional:
        assert removing < shutting < bye, out
    else:
        assert shutting == -1, out


@side.case
@with_running
def test_stale_pid_file_is_overwritten_and_sigterm_stops(tmp_path, running):
    conf, _ = write_config(tmp_path)
    pidfile = tmp_path / "agent.pid"
    dead = subprocess.Popen(["true"])
    dead.wait()
    pidfile.write_text(f"  {dead.pid}\n")
    r = running(conf, "-p", str(pidfile))
    r.wait_for_output("written to pid file")
    assert pidfile.read_text() == str(r.proc.pid)
    assert r.stop(signal.SIGTERM) == 0
    assert "Received signal 'terminated', shutting down..." in r.output()
    assert not pidfile.exists()


@side.case
@with_running
def test_run_reports_readiness_to_the_service_manager(tmp_path, running):
    conf, _ = write_config(tmp_path)
    path = str(tmp_path / "notify.sock")
    with socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM) as sock:
        sock.bind(path)
        sock.settimeout(30)
        r = running(conf, env=env_for(tmp_path, NOTIFY_SOCKET=path))
        assert sock.recv(256).startswith(b"READY=1")
        r.proc.send_signal(signal.SIGTERM)
        assert sock.recv(256) == b"STOPPING=1"
        assert r.stop() == 0
        assert "See ya!" in r.output()


@pytest.mark.skipif(Path("/etc/kelvane/kelvane.yaml").exists(), reason="the host has an agent configuration")
@side.case
def test_no_argument_under_a_service_manager_runs_the_service(tmp_path):
    # Started by a service manager (no terminal, NOTIFY_SOCKET set) without
    # arguments, the program is the service. With no configuration file in
    # the default folder its start fails: the service stops with no
    # readiness reported, and the process ends with status 0.
    path = str(tmp_path / "notify.sock")
    with socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM) as sock:
        sock.bind(path)
        sock.settimeout(0.5)
        p = subprocess.run([str(AGENT)], stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=60,
                           env=env_for(tmp_path, NOTIFY_SOCKET=path, KEL_DISABLE_FILE_LOGGING="true"))
        assert p.returncode == 0, p.stdout + p.stderr
        assert "Failed to start agent unable to set up global agent configuration" in p.stdout + p.stderr
        assert "Kelvane Agent at your service." not in p.stdout, "no help text: it ran as the service"
        notes = []
        try:
            while True:
                notes.append(sock.recv(256))
        except socket.timeout:
            pass
        assert not any(n.startswith(b"READY=1") for n in notes), notes


@side.case
def test_start_service_runs_the_agent_as_the_service(tmp_path):
    # The service layer starts the installed program as "agent is
    # manual-started" with its mark in the environment: the program runs as
    # the service (not a command line that fails on the two arguments), so
    # the status answers; restart-service runs a new one once the old one
    # has ended; stopservice returns once it has ended and its pid file is gone.
    conf, _ = write_config(tmp_path)
    env = env_for(tmp_path, KELVANE_REGISTRY_ROOT=str(tmp_path / "registry"))
    key = tmp_path / "registry" / "hkey_local_machine" / "software" / "kelvane" / "kelvane agent"
    key.mkdir(parents=True)
    (key / "values.json").write_text(json.dumps({"configroot": {"type": 1, "data": str(conf)}}))
    assert agent(tmp_path, "installservice", env=env).returncode == 0
    p = agent(tmp_path, "start-service", env=env)
    assert p.returncode == 0, p.stdout + p.stderr
    pid_file = tmp_path / "services" / "KelvaneAgent" / "pid"
    try:
        poll(lambda: agent(tmp_path, "-c", str(conf), "status", env=env).returncode == 0, 60, "status answers")
        out = (tmp_path / "services" / "KelvaneAgent" / "output.log").read_text()
        assert "The following arguments were not expected" not in out
        first = int(pid_file.read_text())
        p = agent(tmp_path, "restart-service", env=env)
        assert p.returncode == 0, p.stdout + p.stderr
        assert not Path(f"/proc/{first}").exists(), "the old agent has ended"
        second = int(pid_file.read_text())
        assert second != first
        poll(lambda: agent(tmp_path, "-c", str(conf), "status", env=env).returncode == 0, 60, "status answers again")
        assert agent(tmp_path, "stopservice", env=env).returncode == 0
        assert not pid_file.exists()
        assert not Path(f"/proc/{second}").exists()
        assert agent(tmp_path, "-c", str(conf), "status", env=env).returncode != 0
    finally:
        if pid_file.exists():
            os.kill(int(pid_file.read_text()), signal.SIGKILL)


@side.case
def test_start_is_deprecated_but_runs(tmp_path):
    conf, _ = write_config(tmp_path)
    out_path = tmp_path / "start.out"
    with open(out_path, "w") as out:
        proc = subprocess.Popen([str(AGENT), "-c", str(conf), "start"], stdout=out, stderr=subprocess.STDOUT,
                                env=env_for(tmp_path))
        try:
            poll(lambda: "Starting Kelvane Agent v" in out_path.read_text() or proc.poll() is not None, 30, "start")
            proc.send_signal(signal.SIGINT)
            assert proc.wait(timeout=30) == 0
        finally:
            if proc.poll() is None:
                proc.kill()
                proc.wait()
    text = out_path.read_text()
    assert 'Command "start" is deprecated, Use "run" instead to start the Agent' in text
    assert "See ya!" in text


@side.case
def test_bad_configuration_ends_the_start(tmp_path):
    conf, _ = write_config(tmp_path, **{"auto_exit.noprocess.enabled": True,
                                        "auto_exit.noprocess.excluded_processes": ["["]})
    p = agent(tmp_path, "-c", str(conf), "run", "-p", str(tmp_path / "x.pid"))
    assert p.returncode == 255
    assert "Unable to configure auto-exit, err: " in p.stdout
    assert not (tmp_path / "x.pid").exists(), "the stop removes the pid file it wrote"


@side.case
@with_running
def test_auto_exit_when_every_process_is_excluded(tmp_path, running):
    conf, _ = write_config(tmp_path, **{"auto_exit.noprocess.enabled": True, "auto_exit.validation_period": 1,
                                        "auto_exit.noprocess.excluded_processes": [".*"]})
    r = running(conf)
    poll(lambda: r.proc.poll() is not None, 60, "the agent to stop by itself")
    r.out.close()


@side.case
@with_running
def test_expvar_page_serves_the_published_maps(tmp_path, running):
    conf, settings = write_config(tmp_path, **{"telemetry.enabled": True})
    r = running(conf)
    r.wait_for_output("Hostname is: e2e-host")
    url = f"http://127.0.0.1:{settings['expvar_port']}"

    def fetch(path):
        try:
            with OPENER.open(url + path, timeout=5) as resp:
                return resp.status, resp.read().decode()
        except OSError:
            return None, ""

    poll(lambda: fetch("/debug/vars")[0] == 200, 30, "expvar page")
    status, body = fetch("/debug/vars")
    doc = json.loads(body)
    assert doc["hostname"]["provider"] == "configuration"
    for name in ("aggregator", "forwarder"):
        assert name in doc, sorted(doc)
    status, body = fetch("/telemetry")
    assert status == 200
    assert "# TYPE" in body and problems(body) == [], problems(body)
    assert r.stop() == 0


def cpu_seconds(pid):
    """The user and system time a process has spent (/proc/PID/stat)."""
    fields = open(f"/proc/{pid}/stat").read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def test_the_page_of_stacks_asked_without_pause_costs_the_agent_little(tmp_path, running):
    """Four clients asking for the page of every thread's stack (both its
    levels) as fast as they can for 5 s: one dump serves the pages of a
    second, so the agent spends at most a fifth of a core, and "/debug/vars"
    keeps answering meanwhile."""
    conf, settings = write_config(tmp_path)
    r = running(conf)
    port = int(settings["expvar_port"])

    def fetch(path):
        conn = http.client.HTTPConnection("127.0.0.1", port, timeout=10)
        try:
            conn.request("GET", path)
            resp = conn.getresponse()
            return resp.status, resp.read()
        except OSError:
            return None, b""
        finally:
            conn.close()

    poll(lambda: fetch("/debug/vars")[0] == 200, 30, "the debug server")
    assert fetch("/debug/pprof/goroutine?debug=2")[1].startswith(b"thread ")
    stop = threading.Event()
    pages = [[] for _ in range(4)]

    def ask(i):
        while not stop.is_set():
            pages[i].append(fetch(f"/debug/pprof/goroutine?debug={1 + i % 2}")[0])

    clients = [threading.Thread(target=ask, args=(i,), daemon=True) for i in range(4)]
    before, start = cpu_seconds(r.proc.pid), time.monotonic()
    for c in clients:
        c.start()
    # "/debug/vars" is asked a few times a second: its own cost is not what
    # is measured.
    answers = []
    while time.monotonic() - start < 5:
        asked = time.monotonic()
        status, body = fetch("/debug/vars")
        answers.append((status, time.monotonic() - asked))
        stop.wait(0.2)
    stop.set()
    for c in clients:
        c.join()
    spent, took = cpu_seconds(r.proc.pid) - before, time.monotonic() - start
    served = [s for p in pages for s in p]
    assert served and all(s == 200 for s in served), served[:20]
    # A dump costs milliseconds (every thread interrupted, its frames named);
    # a page from the last one costs only the server's own work for the
    # connection, tens of microseconds. The clients ask as fast as the
    # machine lets them, so a fast one can pass a fifth of a core on that
    # work alone: the bound is a fifth of a core, or well under a dump's cost
    # a page. A sanitizer build's programs spend about TIME_FACTOR times more.
    assert spent <= 0.2 * TIME_FACTOR * took or spent / len(served) <= 0.0003 * TIME_FACTOR, \
        f"{spent:.2f} s of CPU in {took:.2f} s for {len(served)} pages"
    assert answers and all(s == 200 for s, _ in answers), answers[:20]
    assert max(t for _, t in answers) < 2 * TIME_FACTOR, answers
    assert r.stop() == 0


# ---- with the local test receiver ----------------------------------------------------


@side.case
@with_running
def test_agent_series_and_service_check_reach_the_receiver(tmp_path, running):
    with Receiver() as rx:
        conf, _ = write_config(tmp_path, kel_url=rx.url, **{"enable_payloads.service_checks": True})
        r = running(conf)
        r.wait_for_output("Starting Kelvane Agent v")
        # One flush is 15 seconds.
        series = rx.wait_for_requests(1, timeout=40, path="/api/v1/series")
        check_paths = ("/api/v1/check_run", "/api/v2/service_checks")
        poll(lambda: any(q.path in check_paths for q in rx.requests()), 40, "service checks")
        checks = [q for q in rx.requests() if q.path in check_paths]
        names = [s["metric"] for req in rx.requests(path="/api/v1/series") for s in req.json()["series"]]
        assert "kelvane.agent.running" in names, names
        assert any(c["check"] == "kelvane.agent.up" for c in checks[0].json()), checks[0].json()
        for req in (series[0], checks[0]):
            assert req.header("KEL-API-KEY") == API_KEY
        assert r.stop() == 0
        assert "See ya!" in r.output()


@side.case
def test_make_run_script_runs_until_interrupted(tmp_path):
    # Port 0: the receiver picks a free one (a port picked here could be
    # taken by a case running beside this one before the receiver binds it).
    port = None
    # The script's state folder (receiver records) goes to the test's folder.
    env = env_for(tmp_path, TMPDIR=str(tmp_path),
                  # The GUI on a port of its own: another agent may hold the default.
                  KEL_GUI_PORT=str(free_port()))
    out_path = tmp_path / "make-run.out"
    with open(out_path, "w") as out:
        proc = subprocess.Popen(["bash", str(SOURCE / "scripts" / "run-dev.sh"), str(BIN.parent), "0"],
                                stdout=out, stderr=subprocess.STDOUT, env=env, start_new_session=True)
        try:
            poll(lambda: "Starting Kelvane Agent v" in out_path.read_text() or proc.poll() is not None, 60,
                 "agent start")
            assert proc.poll() is None, out_path.read_text()
            port = int(re.search(r"test receiver on http://127\.0\.0\.1:(\d+) ", out_path.read_text()).group(1))
            # The host payload reaches the run's receiver.
            rx = Receiver()
            rx.port = port
            poll(lambda: any("systemStats" in r.text for r in rx.requests(path="/intake/")), 60,
                 "the host payload")
            # Client commands against it, in its environment.
            dev_agent = [str(SOURCE / "scripts" / "dev-agent.sh")]

            def client(*args):
                return subprocess.run(dev_agent + list(args), capture_output=True, text=True, timeout=60, env=env)
            status = client("status")
            assert status.returncode == 0, status.stdout + status.stderr
            assert "Getting the status from the agent." in status.stdout and "Agent start:" in status.stdout
            assert client("config", "get", "log_level").stdout.strip() == "log_level is set to: info"
            poll(lambda: client("health").returncode == 0, 60, "a healthy agent")
            # Ctrl-C reaches the whole foreground group.
            os.killpg(proc.pid, signal.SIGINT)
            assert proc.wait(timeout=60) == 0, out_path.read_text()
        finally:
            if proc.poll() is None:
                # A failed check above: stop the run as Ctrl-C would, so the
                # script's own clean-up (taskwatch, receiver) runs.
                os.killpg(proc.pid, signal.SIGINT)
                try:
                    proc.wait(timeout=60)
                except subprocess.TimeoutExpired:
                    os.killpg(proc.pid, signal.SIGKILL)
    text = out_path.read_text()
    assert "See ya!" in text
    assert f"http://127.0.0.1:{port}" in text
    assert not re.findall(r"\| (?:WARN|ERROR) \|.*", text), re.findall(r"\| (?:WARN|ERROR) \|.*", text)
    # Without a run, the client says so.
    gone = subprocess.run([str(SOURCE / "scripts" / "dev-agent.sh"), "status"], capture_output=True, text=True,
                          timeout=60, env=dict(env, KELVANE_DEV_STATE=str(tmp_path / "none")))
    assert gone.returncode == 1 and "no make run agent: start it with `make run`" in gone.stderr
