"""End-to-end tests of the agent's local API: the token file, the IPC
certificate checked with openssl, the refusals and routes through curl, a
command reading the running agent, the health probe, and the local servers
(API, expvar page, health probe) under hostile slow clients."""

import importlib.util
import json
import os
import re
import shutil
import socket
import stat
import statistics
import subprocess
import threading
import time

import pytest

from test_agent import AGENT, OPENER, SOURCE, Running, agent, env_for, free_port, poll, write_config  # noqa: F401
from slow_clients import SlowClients  # tools/, on the path through test_agent
# A sanitizer build's programs are slower by the suite's time factor (conftest.py).
from receiver_client import TIME_FACTOR

pytestmark = pytest.mark.skipif(not (shutil.which("curl") and shutil.which("openssl")),
                                reason="curl and openssl are needed")


@pytest.fixture
def running(tmp_path):
    started = []

    def start(*args, **kwargs):
        r = Running(tmp_path, *args, **kwargs)
        started.append(r)
        return r

    yield start
    for r in started:
        r.kill()


def curl(port, path, *args, token=None, auth=None, cacert=None):
    # HTTP/1.1 (curl would pick h2, which the port also speaks: test_grpc_api.py).
    cmd = ["curl", "-sS", "--http1.1", "--noproxy", "*", "-o", "-", "-w", "\n%{http_code}", "-D", "-"]
    cmd += ["--cacert", str(cacert)] if cacert else ["-k"]
    if auth is not None:
        cmd += ["-H", f"Authorization: {auth}"]
    elif token is not None:
        cmd += ["-H", f"Authorization: Bearer {token}"]
    host = "localhost" if cacert else "127.0.0.1"
    out = subprocess.run(cmd + list(args) + [f"https://{host}:{port}{path}"], capture_output=True, text=True,
                         timeout=20)
    head, _, rest = out.stdout.replace("\r\n", "\n").partition("\n\n")
    body, _, code = rest.rpartition("\n")
    if not int(code or 0):
        # No answer: curl's own word on why, for the assertion that fails.
        head = body = f"curl exit {out.returncode}: {out.stderr.strip()}"
    return int(code or 0), head, body


def wait_api(port, timeout=20):
    def up():
        try:
            return curl(port, "/agent/version")[0] == 401
        except subprocess.TimeoutExpired:
            return False
    poll(up, timeout, "the local API")


def test_token_certificate_and_routes(tmp_path, running):
    conf, settings = write_config(tmp_path)
    port = settings["cmd_port"]
    r = running(conf)
    wait_api(port)
    token_path = conf / "auth_token"
    token = token_path.read_text()
    assert re.fullmatch(r"[0-9a-f]{64}", token), repr(token)
    assert stat.S_IMODE(token_path.stat().st_mode) == 0o600
    assert token not in (tmp_path / "agent.log").read_text()

    # The certificate the server presents verifies for localhost and 127.0.0.1.
    hs = subprocess.run(["openssl", "s_client", "-connect", f"127.0.0.1:{port}", "-showcerts"], input="",
                        capture_output=True, text=True, timeout=20)
    pem = re.search(r"-----BEGIN CERTIFICATE-----.*?-----END CERTIFICATE-----", hs.stdout, re.S).group(0)
    cert = tmp_path / "served.pem"
    cert.write_text(pem + "\n")
    for check in (["-verify_hostname", "localhost"], ["-verify_ip", "127.0.0.1"]):
        v = subprocess.run(["openssl", "verify", "-CAfile", str(cert), *check, str(cert)], capture_output=True,
                           text=True, timeout=20)
        assert v.returncode == 0 and ": OK" in v.stdout, v.stdout + v.stderr
    bad = subprocess.run(["openssl", "verify", "-CAfile", str(cert), "-verify_hostname", "example.com", str(cert)],
                         capture_output=True, text=True, timeout=20)
    assert bad.returncode != 0

    code, head, body = curl(port, "/agent/version")
    assert (code, body) == (401, "no session token provided\n")
    assert 'WWW-Authenticate: Bearer realm="Zephrel Agent"' in head
    assert "X-Content-Type-Options: nosniff" in head and "text/plain; charset=utf-8" in head
    code, head, body = curl(port, "/agent/version", auth=f"bearer {token}")
    assert (code, body) == (401, "unsupported authorization scheme: bearer\n")
    assert (curl(port, "/agent/version", token="0" * 64)[::2]) == (403, "invalid session token\n")
    code, head, body = curl(port, "/agent/version", token=token, cacert=conf / "ipc_cert.pem")
    assert code == 200 and "application/json" in head, head
    assert set(json.loads(body)) >= {"Major", "Minor", "Patch"}
    assert curl(port, "/agent/version", "-X", "POST")[0] == 405
    assert curl(port, "/agent/foo/status", token=token)[::2] == (404, "bad url or resource does not exist\n")
    assert curl(port, "/agent/py/status", token=token)[::2] == (200, "")
    # Once the configurations are loaded the configuration check answers
    # (503 "agent not initialized" before).
    poll(lambda: curl(port, "/agent/config-check", token=token)[0] == 200, 30, "the configuration check")
    code, _, body = curl(port, "/agent/config-check", token=token)
    assert code == 200 and set(json.loads(body)) == {"configs", "config_errors", "resolve_warnings", "unresolved"}, body
    assert curl(port, "/agent/stream-logs", "-X", "POST", token=token)[::2] == (405, "The logs agent is not running\n")
    assert curl(port, "/check/foo", "-X", "DELETE", token=token)[::2] == (200, "Not yet implemented.")
    code, _, body = curl(port, "/agent/config", token=token)
    assert code == 200 and "api_key:" in body and settings["api_key"] not in body, body
    assert "*" * 20 + settings["api_key"][-5:] in body

    # A command reads the running agent.
    out = agent(tmp_path, "-c", str(conf), "config")
    assert out.returncode == 0, out.stdout + out.stderr
    assert "cmd_port: %d" % port in out.stdout and settings["api_key"] not in out.stdout
    assert r.stop() == 0


def test_token_with_trailing_newline_is_trimmed(tmp_path, running):
    conf, settings = write_config(tmp_path)
    token = "ab" * 32
    (conf / "auth_token").write_text(token + "\n")
    r = running(conf)
    wait_api(settings["cmd_port"])
    assert curl(settings["cmd_port"], "/agent/version", token=token)[0] == 200
    assert (conf / "auth_token").read_text() == token + "\n", "an existing token file is kept"
    assert r.stop() == 0


def public_key(kind, path):
    """The public key of a certificate ("x509") or private key ("rsa") file, as PEM."""
    args = ["x509", "-pubkey", "-noout"] if kind == "x509" else ["rsa", "-pubout"]
    out = subprocess.run(["openssl", *args, "-in", str(path)], capture_output=True, text=True, timeout=20)
    assert out.returncode == 0, out.stderr
    return out.stdout


@pytest.mark.parametrize("damage", ["loose mode", "not a key", "wrong size"])
def test_key_kept_over_restarts_and_an_unusable_one_replaced(tmp_path, running, damage):
    conf, settings = write_config(tmp_path)
    port = settings["cmd_port"]
    key, cert = conf / "ipc_key.pem", conf / "ipc_cert.pem"

    def serve_once():
        r = running(conf)
        wait_api(port)
        token = (conf / "auth_token").read_text()
        code, _, body = curl(port, "/agent/version", token=token, cacert=cert)
        # curl's word on a failure, and whether this agent holds the port.
        assert code == 200, (body, r.proc.poll(), r.output()[-2000:])
        assert r.stop() == 0
        assert stat.S_IMODE(key.stat().st_mode) == 0o600
        assert public_key("x509", cert) == public_key("rsa", key), "the certificate is over the kept key"
        return key.read_bytes(), cert.read_bytes()

    first_key, first_cert = serve_once()
    assert first_key.startswith(b"-----BEGIN RSA PRIVATE KEY-----")
    # The next start signs a new certificate with the same key.
    again_key, again_cert = serve_once()
    assert again_key == first_key
    assert again_cert != first_cert

    if damage == "loose mode":
        key.chmod(0o644)
    elif damage == "not a key":
        key.write_text("-----BEGIN RSA PRIVATE KEY-----\nAAAA\n-----END RSA PRIVATE KEY-----\n")
    else:
        subprocess.run(["openssl", "genrsa", "-traditional", "-out", str(key), "1024"], check=True,
                       capture_output=True, timeout=60)
        key.chmod(0o600)
    new_key, _ = serve_once()
    assert new_key != first_key and new_key.startswith(b"-----BEGIN RSA PRIVATE KEY-----")
    assert "Not using the IPC key in" in (tmp_path / "agent.log").read_text()


def test_command_run_as_statsd_listens_finds_the_local_api(tmp_path, running):
    # Whatever of the agent is seen from outside comes after its local API:
    # a command run the moment statsd's socket is bound finds the token, the
    # certificate and the port in place, on the first start (nothing made
    # yet) as on the next ones.
    conf, settings = write_config(tmp_path)
    local = "0100007F:%04X" % settings["zepstatsd_port"]

    def statsd_bound():
        with open("/proc/net/udp") as f:
            return any(line.split()[1] == local for line in list(f)[1:])

    for _ in range(2):
        r = running(conf)
        deadline = time.monotonic() + 30
        while not statsd_bound():
            assert r.proc.poll() is None and time.monotonic() < deadline, r.output()
            time.sleep(0.001)
        out = agent(tmp_path, "-c", str(conf), "config", "list-runtime")
        assert out.returncode == 0, out.stdout + out.stderr
        assert r.stop() == 0


def test_health_probe(tmp_path, running):
    health = free_port()
    conf, settings = write_config(tmp_path, health_port=health)
    r = running(conf)
    wait_api(settings["cmd_port"])

    def live():
        out = subprocess.run(["curl", "-s", "--noproxy", "*", "-w", "\n%{http_code}", f"http://127.0.0.1:{health}/live"],
                             capture_output=True, text=True, timeout=10)
        body, _, code = out.stdout.rpartition("\n")
        return (int(code), json.loads(body)) if code and code != "000" else None
    code, status = poll(live, 20, "the health probe")
    assert set(status) == {"Healthy", "Unhealthy"}
    assert code == (200 if not status["Unhealthy"] else 500)
    assert status["Healthy"], status

    r.proc.send_signal(2)

    def free():
        with socket.socket() as s:
            try:
                s.connect(("127.0.0.1", health))
                return False
            except OSError:
                return True
    poll(free, 1, "the health port released within 1 s of SIGINT")
    assert r.proc.wait(timeout=30) == 0


def status_ok(tmp_path, conf):
    out = agent(tmp_path, "-c", str(conf), "status", timeout=30)
    return out.returncode == 0 and "Agent (v" in out.stdout, out.stdout[-500:] + out.stderr[-500:]


def plain_curl(url):
    out = subprocess.run(["curl", "-sS", "--noproxy", "*", "-m", "10", "-w", "\n%{http_code}", url],
                         capture_output=True, text=True, timeout=20)
    body, _, code = out.stdout.rpartition("\n")
    if not int(code or 0):
        body = f"curl exit {out.returncode}: {out.stderr.strip()}"  # no answer: why
    return int(code or 0), body


def test_slow_tls_clients_neither_lock_out_nor_crash_the_api(tmp_path, running):
    """64 TLS clients trickling their heads fill the connection limit and 16
    more stop after the handshake; legitimate clients get in every time, and
    the agent survives the clients' 10 s read deadlines firing."""
    conf, settings = write_config(tmp_path, cloud_provider_metadata=[])
    port = settings["cmd_port"]
    r = running(conf)
    wait_api(port)
    token = (conf / "auth_token").read_text()
    failures, rounds = [], 0
    with SlowClients("127.0.0.1", port, 64, tls=True) as trickle, \
            SlowClients("127.0.0.1", port, 16, tls=True, mode="handshake") as shake:
        start = time.monotonic()
        # Past the read deadline (10 s) of the first slow connections, and
        # five rounds at least (a slower build takes longer for each).
        while time.monotonic() - start < 12 or rounds < 5:
            rounds += 1
            ok, why = status_ok(tmp_path, conf)
            if not ok:
                failures.append(("status", why))
            code, _, body = curl(port, "/agent/version", token=token)
            if code != 200:
                failures.append(("curl", code, body))
            assert r.proc.poll() is None, r.output()[-2000:]
    assert failures == [], failures
    assert trickle.stats["connects"] > 64, trickle.stats  # closed (for room or by the deadline) and back
    assert shake.stats["closed_by_server"] > 0, shake.stats
    assert r.proc.poll() is None
    assert r.stop() == 0


def test_slow_clients_neither_lock_out_the_debug_page_nor_the_probe(tmp_path, running):
    """200 slow clients on the expvar page and 100 on the health probe:
    curl is answered every time, past both servers' read deadlines."""
    health = free_port()
    conf, settings = write_config(tmp_path, cloud_provider_metadata=[], health_port=health)
    r = running(conf)
    wait_api(settings["cmd_port"])
    vars_url = f"http://127.0.0.1:{settings['expvar_port']}/debug/vars"
    poll(lambda: plain_curl(vars_url)[0] == 200, 20, "the expvar page")
    poll(lambda: plain_curl(f"http://127.0.0.1:{health}/live")[0] in (200, 500), 20, "the health probe")
    failures, rounds = [], 0
    with SlowClients("127.0.0.1", int(settings["expvar_port"]), 200) as ev, \
            SlowClients("127.0.0.1", health, 100) as hp:
        start = time.monotonic()
        # Past the expvar page's read deadline (5 s), and five rounds at
        # least however slowly a loaded machine runs them.
        while time.monotonic() - start < 6 or rounds < 5:
            rounds += 1
            code, body = plain_curl(vars_url)
            if code != 200 or not isinstance(json.loads(body or "null"), dict):
                failures.append(("vars", code, body[:200]))
            code, body = plain_curl(f"http://127.0.0.1:{health}/live")
            if code not in (200, 500) or set(json.loads(body or "{}")) != {"Healthy", "Unhealthy"}:
                failures.append(("live", code, body[:200]))
    assert failures == [], failures
    assert ev.stats["closed_by_server"] > 0 and hp.stats["closed_by_server"] > 0, (ev.stats, hp.stats)
    assert r.proc.poll() is None
    assert r.stop() == 0


def test_status_answers_while_slow_requests_hold_their_handlers(tmp_path, running):
    """Three requests whose handlers take long (the formatted status, waiting
    2 s for a trace receiver that accepts and never answers) are kept in
    flight the whole time; ten `agent status` calls are answered meanwhile
    about as fast as on an idle agent (median within 2x)."""
    silent = socket.socket()
    silent.bind(("127.0.0.1", 0))
    silent.listen(64)
    held, stop = [], threading.Event()

    def hold_accepted():
        silent.settimeout(0.2)
        while not stop.is_set():
            try:
                held.append(silent.accept()[0])  # kept open, never answered
            except OSError:
                pass
    # The command's own trace-receiver figures come from a closed port; the
    # agent's from the silent one (ZR_RECEIVER_PORT is the agent's alone).
    conf, settings = write_config(tmp_path, cloud_provider_metadata=[], apm_config={"receiver_port": free_port()})
    port = settings["cmd_port"]
    r = running(conf, env=env_for(tmp_path, ZR_RECEIVER_PORT=str(silent.getsockname()[1])))
    wait_api(port)
    token = (conf / "auth_token").read_text()

    def timed_status():
        t0 = time.monotonic()
        ok, why = status_ok(tmp_path, conf)
        assert ok, why
        return time.monotonic() - t0

    idle = statistics.median(timed_status() for _ in range(5))

    def slow_client():
        while not stop.is_set():
            curl(port, "/agent/status/formatted", token=token)
    threads = [threading.Thread(target=hold_accepted)] + [threading.Thread(target=slow_client) for _ in range(3)]
    for t in threads:
        t.start()
    try:
        poll(lambda: len(held) >= 3, 20, "three formatted statuses waiting on the silent receiver")
        loaded = statistics.median(timed_status() for _ in range(10))
        assert len(held) >= 3
    finally:
        stop.set()
        for t in threads:
            t.join(timeout=30)
        for s in held:
            s.close()
        silent.close()
    assert loaded <= 2 * max(idle, 0.25), (idle, loaded)
    assert r.stop() == 0


def test_status_lists_container_filter_errors(tmp_path, running):
    """In a container, a bad `container_exclude` rule is listed by `agent
    status` under the container inclusion/exclusion errors."""
    env = env_for(tmp_path, DOCKER_KEL_AGENT="true")
    conf, settings = write_config(tmp_path, container_exclude=["nope:1", "name:fine"])
    r = running(conf, env=env)
    wait_api(settings["cmd_port"])
    out = agent(tmp_path, "-c", str(conf), "status", env=env, timeout=30)
    assert out.returncode == 0, out.stdout[-2000:] + out.stderr[-2000:]
    assert "Container Inclusion/Exclusion Errors" in out.stdout, out.stdout[-3000:]
    section = out.stdout.split("Container Inclusion/Exclusion Errors", 1)[1].split("\n\n", 1)[0]
    assert 'Container filter "nope:1" is unknown, ignoring it.' in section, section
    assert "name:fine" not in section, section
    assert r.stop() == 0


class SilentReceiver:
    """A trace receiver that takes connections and never answers: each
    formatted status waits its whole wait (2 s) on it."""

    def __init__(self):
        self.sock = socket.socket()
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(1024)
        self.port = self.sock.getsockname()[1]
        self.held, self.accepted, self._stop = [], 0, threading.Event()
        self._thread = threading.Thread(target=self._hold, daemon=True)
        self._thread.start()

    def _hold(self):
        self.sock.settimeout(0.2)
        while not self._stop.is_set():
            try:
                self.held.append(self.sock.accept()[0])  # kept open, never answered
                self.accepted += 1
            except OSError:
                pass
            # The ones the agent gave up on go.
            if len(self.held) > 256:
                for s in self.held[:128]:
                    s.close()
                del self.held[:128]

    def close(self):
        self._stop.set()
        self._thread.join(timeout=10)
        for s in self.held:
            s.close()
        self.sock.close()


@pytest.fixture
def busy_agent(tmp_path, running):
    """An agent whose formatted status waits on a silent trace receiver
    (the command's own trace-receiver figures come from a closed port)."""
    silent = SilentReceiver()
    conf, settings = write_config(tmp_path, cloud_provider_metadata=[], apm_config={"receiver_port": free_port()})
    r = running(conf, env=env_for(tmp_path, ZR_RECEIVER_PORT=str(silent.port)))
    wait_api(settings["cmd_port"])
    yield r, conf, settings, (conf / "auth_token").read_text(), silent
    silent.close()


def api_server_vars(settings):
    """The local API server's counts on the expvar page ({} while it is not up)."""
    try:
        with OPENER.open(f"http://127.0.0.1:{settings['expvar_port']}/debug/vars", timeout=5) as resp:
            return json.loads(resp.read()).get("apiServer", {})
    except OSError:
        return {}


def rss_kb(pid):
    for line in open(f"/proc/{pid}/status"):
        if line.startswith("VmRSS:"):
            return int(line.split()[1])
    return 0


@pytest.mark.parametrize("clients", [64, 200])
def test_cheap_routes_answer_while_busy_clients_fill_the_server(busy_agent, tmp_path, clients):
    """Token holders asking the formatted status (2 s each, waiting on the
    silent receiver) fill every connection and more: the version and
    `agent status` are answered every time (the status route's handlers
    wait their turn, a connection whose request waits makes room), and the
    bounds show on the expvar page."""
    r, conf, settings, token, silent = busy_agent
    port = settings["cmd_port"]
    failures, took = [], []
    with SlowClients("127.0.0.1", port, clients, tls=True, mode="busy", path="/agent/status/formatted",
                     token=token) as busy:
        # The clients connected, the formatted statuses waiting on the
        # silent receiver.
        poll(lambda: busy.stats["connects"] >= 64 and silent.accepted >= 8, 30, "the server full of busy clients")
        for _ in range(10):
            t0 = time.monotonic()
            code, _, body = curl(port, "/agent/version", token=token)
            took.append(("version", round(time.monotonic() - t0, 2)))
            if code != 200:
                failures.append(("version", code, body))
            t0 = time.monotonic()
            ok, why = status_ok(tmp_path, conf)
            took.append(("status", round(time.monotonic() - t0, 2)))
            if not ok:
                failures.append(("status", why))
    assert failures == [], (failures, took)
    assert busy.stats["answered"] > 0, busy.stats
    counts = api_server_vars(settings)
    assert counts["Shed"] > 0 and counts["RouteWaits"] > 0, counts
    assert "the next ones wait their turn" in (tmp_path / "agent.log").read_text()
    print("answer times (s):", took)
    assert r.proc.poll() is None
    assert r.stop() == 0


def curl_h2(port, path, token):
    """One HTTP/2 GET with the token: (status, curl's word when none came)."""
    out = subprocess.run(["curl", "-sS", "--http2", "-k", "--noproxy", "*", "-m", "15", "-o", "/dev/null", "-w",
                          "%{http_code} %{http_version}", "-H", f"Authorization: Bearer {token}",
                          f"https://127.0.0.1:{port}{path}"], capture_output=True, text=True, timeout=30)
    code, _, version = out.stdout.partition(" ")
    return int(code or 0), version, out.stderr.strip()


# Five cheap routes beside the formatted status (2 s on the silent receiver).
FAST_ROUTES = ["/agent/version", "/agent/hostname", "/agent/status/health", "/agent/config", "/agent/secrets"]


@pytest.mark.skipif(importlib.util.find_spec("h2") is None, reason="python3-h2 is needed")
@pytest.mark.parametrize("load", ["200 without the token", "64 with the token"])
def test_probes_over_both_protocols_get_in_under_keep_alive_loopers(busy_agent, tmp_path, load):
    """Keep-alive clients asking again as soon as they are answered fill the
    connection limit: 200 without the token on one route, or 64 with it
    spread over the formatted status and five cheap routes. A new client is
    not cut while it connects, nor an h2 connection while its request is in
    flight: HTTP/1.1 and HTTP/2 probes of the version are answered every
    time."""
    r, conf, settings, token, silent = busy_agent
    port = settings["cmd_port"]
    if load.startswith("200"):
        groups = [dict(count=200, path="/agent/version", token="")]
    else:
        groups = [dict(count=14, path="/agent/status/formatted", token=token)]
        groups += [dict(count=10, path=p, token=token) for p in FAST_ROUTES]
    clients = [SlowClients("127.0.0.1", port, g["count"], tls=True, mode="loop", path=g["path"], token=g["token"])
               for g in groups]
    failures = []
    for c in clients:
        c.__enter__()
    try:
        poll(lambda: sum(c.stats["answered"] for c in clients) >= 200, 60, "the loopers answered")
        took = []
        for _ in range(15):
            t0 = time.monotonic()
            code, _, body = curl(port, "/agent/version", token=token)
            if code != 200:
                failures.append(("http/1.1", code, body[:200]))
            t1 = time.monotonic()
            code, version, why = curl_h2(port, "/agent/version", token)
            if code != 200 or version != "2":
                failures.append(("http/2", code, version, why))
            took.append((round(t1 - t0, 2), round(time.monotonic() - t1, 2)))
    finally:
        for c in clients:
            c.__exit__(None, None, None)
    print("answer times (s, HTTP/1.1 and HTTP/2):", took, [c.stats for c in clients])
    assert failures == [], (failures, api_server_vars(settings))
    assert api_server_vars(settings).get("Refused", 0) + api_server_vars(settings).get("Evicted", 0) > 0
    assert r.proc.poll() is None
    assert r.stop() == 0


class H2Flood:
    """tools/h2_streams.py in the background, killed at the end."""

    def __init__(self, port, token, *args, path="/agent/status/formatted"):
        self.proc = subprocess.Popen([
            "/usr/bin/python3", str(SOURCE / "tools" / "h2_streams.py"), str(port), "--token", token, "--path",
            path, "--seconds", "120", *args], stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
        self.lines = []
        self._reader = threading.Thread(target=lambda: self.lines.extend(self.proc.stderr), daemon=True)
        self._reader.start()

    def wait_open(self):
        """Until every connection has sent its streams."""
        poll(lambda: any(line.startswith("open") for line in self.lines) or self.proc.poll() is not None, 60,
             "the h2 streams sent")
        assert any(line.startswith("open") for line in self.lines), self.lines

    def kill(self):
        self.proc.kill()
        self.proc.wait()
        self._reader.join(timeout=10)


def formatted_status_runs(tmp_path):
    return (tmp_path / "agent.log").read_text().count("Got a request for the formatted status")


@pytest.mark.skipif(importlib.util.find_spec("h2") is None, reason="python3-h2 is needed")
def test_h2_streams_of_clients_gone_are_not_run(busy_agent, tmp_path):
    """50 h2 connections of 100 formatted-status streams each: a connection
    has a bounded number waiting (the rest answered 503 at once), `agent
    status` is answered meanwhile, and once the clients are killed their
    waiting requests are never run: the handlers come to rest within the
    time of the ones running and `agent status` answers. (What the memory
    does meanwhile is bench/api_busy_clients.sh's figure.)"""
    r, conf, settings, token, silent = busy_agent
    port = settings["cmd_port"]
    for _ in range(3):
        assert status_ok(tmp_path, conf)[0]
    rss_before = rss_kb(r.proc.pid)
    flood = H2Flood(port, token, "--connections", "50", "--streams", "100")
    try:
        flood.wait_open()
        during = status_ok(tmp_path, conf)
        peak = rss_kb(r.proc.pid)
        # Every connection's streams beyond its bound answered at once.
        refused = api_server_vars(settings).get("StreamsRefused", 0)
    finally:
        flood.kill()
    gone = time.monotonic()
    poll(lambda: status_ok(tmp_path, conf)[0], 30, "`agent status` once the clients are gone")
    answered_after = time.monotonic() - gone
    assert during[0], during[1]
    assert refused >= 50 * (100 - 16), api_server_vars(settings)
    poll(lambda: api_server_vars(settings).get("Queued", 1) == 0 and api_server_vars(settings).get("Running", 1) == 0,
         30, "the handlers at rest")
    runs = formatted_status_runs(tmp_path)
    counts = api_server_vars(settings)
    assert counts["Cancelled"] > 0, counts
    # Only what had its turn ran: far fewer than the 5,000 sent.
    assert runs < 1000, (runs, counts)
    print(f"RSS {rss_before} kB before, {peak} kB during, {rss_kb(r.proc.pid)} kB after; "
          f"`agent status` {answered_after:.2f} s after the clients went; {runs} formatted statuses ran; {counts}")
    assert r.proc.poll() is None
    assert r.stop() == 0


@pytest.mark.skipif(importlib.util.find_spec("h2") is None, reason="python3-h2 is needed")
def test_h2_streams_reset_by_their_client_are_not_run(busy_agent, tmp_path):
    """Streams the client resets right after sending them are taken out of
    their turn (counted), not run."""
    r, conf, settings, token, silent = busy_agent
    port = settings["cmd_port"]
    before = formatted_status_runs(tmp_path)
    flood = H2Flood(port, token, "--connections", "4", "--streams", "100", "--reset")
    try:
        flood.wait_open()
        poll(lambda: api_server_vars(settings).get("Cancelled", 0) > 0, 60, "reset streams cancelled")
        poll(lambda: api_server_vars(settings).get("Queued", 1) == 0 and
             api_server_vars(settings).get("Running", 1) == 0, 30, "the handlers at rest")
    finally:
        flood.kill()
    assert formatted_status_runs(tmp_path) - before < 64, api_server_vars(settings)
    assert status_ok(tmp_path, conf)[0]
    assert r.stop() == 0


def memory_kb(pid):
    """RSS, PSS and Private_Dirty of a process (kB)."""
    out = {}
    for line in open(f"/proc/{pid}/smaps_rollup"):
        key, _, value = line.partition(":")
        if key in ("Rss", "Pss", "Private_Dirty"):
            out[key] = int(value.split()[0])
    return out


@pytest.mark.skipif(importlib.util.find_spec("h2") is None, reason="python3-h2 is needed")
@pytest.mark.parametrize("load", ["held", "whole", "whole-no-window", "whole-behind-a-flare"])
def test_h2_bodies_unfinished_hold_a_bounded_share_of_the_agent(tmp_path, running, load):
    """64 h2 connections without the token (the connection limit), each of
    100 streams that announce a 1 MiB body and send all of it but the last
    byte ("held"), or all of it and its end ("whole": whole requests that
    wait their turn; "whole-no-window": and whose answers the client's
    window lets no byte of through; "whole-behind-a-flare": and that wait
    on the long lane behind the token holder's flares, 13 s each), every
    stream the server resets (or answers) opened again, until every
    connection's window has been filled twice over (and the held streams'
    resets seen): what a connection's requests hold is bounded (its unfinished
    ones twice the body's bound, a held stream past it reset; with those
    waiting for their turn, its flow-control window, three times the body's
    bound: a whole request's bytes are given back once its handler has
    run), so the agent's RSS stays within the connection limit times that
    over its baseline (and a body more a connection when whole requests
    come and go: what the allocator keeps of those freed); `/agent/version`
    with the token is answered meanwhile, and the held streams reset for it
    are counted."""
    # A held answer is reset after the write time (2 s here), its stream's
    # place then taken by a new one. The flares wait on a silent trace
    # receiver (busy_agent's) and are written in the test's own folder.
    extra, env, silent = {} if load == "held" else {"server_timeout": 2}, None, None
    if load == "whole-behind-a-flare":
        silent = SilentReceiver()
        extra["apm_config"] = {"receiver_port": free_port()}
        (tmp_path / "tmp").mkdir()
        env = env_for(tmp_path, ZR_RECEIVER_PORT=str(silent.port), TMPDIR=str(tmp_path / "tmp"))
    conf, settings = write_config(tmp_path, cloud_provider_metadata=[], **extra)
    port = settings["cmd_port"]
    r = running(conf, env=env) if env else running(conf)
    wait_api(port)
    token = (conf / "auth_token").read_text()
    for _ in range(3):
        assert curl(port, "/agent/version", token=token)[0] == 200
    before = memory_kb(r.proc.pid)
    body, connections = 1 << 20, 64
    bound_kb = connections * (2 if load == "held" else 4) * body // 1024
    flares, flaring = [], threading.Event()

    def make_flares():
        while not flaring.is_set():
            t0 = time.monotonic()
            try:
                code = curl(port, "/agent/flare", "-X", "POST", "-d", "", token=token)[0]
            except subprocess.TimeoutExpired:
                code = 0
            flares.append((code, round(time.monotonic() - t0, 1)))

    flarer = threading.Thread(target=make_flares, daemon=True)
    if silent:
        flarer.start()
        poll(lambda: "Making a flare" in (tmp_path / "agent.log").read_text(), 30, "a flare being made")
    args = ["--held-body", str(body)] if load == "held" else ["--whole-body", str(body)]
    if load == "whole-no-window":
        args.append("--no-window")
    flood = H2Flood(port, "", "--connections", str(connections), "--streams", "100", *args, path="/agent/flare")

    def sent():
        lines = [line for line in flood.lines if line.startswith("sent")]
        return int(lines[-1].split()[1]) if lines else 0

    # Every connection's window (three bodies) filled twice over: its bytes
    # given back and sent again; a held stream or a held answer is reset
    # (the bound, the write time) and opened again.
    needed = 2 * connections * 3 * body

    def resets_seen():
        if load == "held":
            return api_server_vars(settings).get("BodyResets", 0) > 0
        return load != "whole-no-window" or any(line.startswith("reset") for line in flood.lines)

    peak, samples, failures, took = dict(before), [], [], []
    deadline = time.monotonic() + 180 * TIME_FACTOR
    last_probe, seen = 0, False
    try:
        flood.wait_open()
        while not (sent() >= needed and seen) and time.monotonic() < deadline and flood.proc.poll() is None:
            now = memory_kb(r.proc.pid)
            samples.append(now)
            for key, value in now.items():
                peak[key] = max(peak[key], value)
            if time.monotonic() - last_probe >= 2:
                last_probe = t0 = time.monotonic()
                code, _, text = curl(port, "/agent/version", token=token)
                took.append(round(time.monotonic() - t0, 2))
                if code != 200:
                    failures.append((code, text[:200]))
                seen = seen or resets_seen()
            time.sleep(0.1)  # the sampling period, not a wait for a condition
        gone = sent()
    finally:
        flood.kill()
        flaring.set()
        if silent:
            flarer.join(timeout=60)
            silent.close()
    counts = api_server_vars(settings)
    median = {key: statistics.median([m[key] for m in samples] or [0]) for key in before}
    print(f"{load}: before {before} kB, peak {peak} kB, median {median} kB, bound "
          f"{bound_kb} kB over the RSS before; {gone >> 20} MiB of body sent; version answered in {took} s; "
          f"{f'flares {flares}; ' if silent else ''}{counts}")
    assert gone >= needed and seen, (gone, needed, seen, flood.lines[-5:])
    assert failures == [] and took, (failures, took)
    # A sanitizer build keeps freed blocks in its quarantine (64 MiB) and
    # pads each with redzones: its RSS is no figure of the agent's own.
    if "ASAN_OPTIONS" not in os.environ:
        assert peak["Rss"] - before["Rss"] <= bound_kb, (peak, before, bound_kb)
    if load == "held":
        assert counts.get("BodyResets", 0) > 0, counts
    assert r.proc.poll() is None
    assert r.stop() == 0


@pytest.mark.skipif(importlib.util.find_spec("h2") is None, reason="python3-h2 is needed")
def test_h2_header_only_streams_hold_a_bounded_share_of_the_agent(tmp_path, running):
    """64 h2 connections without the token (the connection limit), each of
    100 streams of HEADERS only (no body, no end; 490 short fields, nearly
    the header bound, about half a kilobyte on the wire once indexed),
    every stream the server resets opened again: what a connection's
    unfinished requests hold is bounded, their headers included, so the
    agent's RSS stays within 100 MB of its start; `/agent/version` with the
    token is answered meanwhile, and the streams reset for the bound are
    counted."""
    conf, settings = write_config(tmp_path, cloud_provider_metadata=[])
    port = settings["cmd_port"]
    r = running(conf)
    wait_api(port)
    token = (conf / "auth_token").read_text()
    for _ in range(3):
        assert curl(port, "/agent/version", token=token)[0] == 200
    before = memory_kb(r.proc.pid)
    flood = H2Flood(port, "", "--connections", "64", "--streams", "100", "--header-fields", "490",
                    path="/agent/version")
    peak, failures, took = dict(before), [], []
    try:
        flood.wait_open()
        # Past the read time (10 s): the first streams are reset and
        # opened again too.
        end = time.monotonic() + 12
        while time.monotonic() < end and flood.proc.poll() is None:
            for key, value in memory_kb(r.proc.pid).items():
                peak[key] = max(peak[key], value)
            t0 = time.monotonic()
            code, _, text = curl(port, "/agent/version", token=token)
            took.append(round(time.monotonic() - t0, 2))
            if code != 200:
                failures.append((code, text[:200]))
            time.sleep(0.2)  # the sampling period, not a wait for a condition
        after = memory_kb(r.proc.pid)
    finally:
        flood.kill()
    counts = api_server_vars(settings)
    resets = sum(1 for line in flood.lines if line.startswith("reset"))
    said = [line.strip() for line in flood.lines if not line.startswith("reset")][:5]
    print(f"before {before} kB, peak {peak} kB, at the end {after} kB; {resets} streams reset; "
          f"version answered in {took} s; {counts}; the client said {said}")
    assert failures == [] and took, (failures, took)
    # A sanitizer build keeps freed blocks in its quarantine and pads each
    # with redzones: its RSS is no figure of the agent's own.
    if "ASAN_OPTIONS" not in os.environ:
        assert peak["Rss"] - before["Rss"] <= 100 * 1024, (peak, before)
    assert counts.get("BodyResets", 0) > 0, counts
    assert r.proc.poll() is None
    assert r.stop() == 0


def test_health_port_in_use_ends_the_start_with_one_error_line(tmp_path):
    with socket.socket() as taken:
        taken.bind(("0.0.0.0", 0))
        taken.listen()
        port = taken.getsockname()[1]
        conf, _ = write_config(tmp_path, health_port=port)
        p = agent(tmp_path, "-c", str(conf), "run", "-p", str(tmp_path / "x.pid"))
    assert p.returncode != 0, p.stdout + p.stderr
    log = (tmp_path / "agent.log").read_text()
    # (The forwarder's own errors about its unreachable intake aside.)
    errors = [line for line in log.splitlines() if "| ERROR |" in line and f":{port}" in line]
    want = f"Error starting health port, exiting: listen tcp 0.0.0.0:{port}: bind: Address already in use"
    assert len(errors) == 1 and errors[0].endswith(want), log


@pytest.mark.skipif(importlib.util.find_spec("h2") is None, reason="python3-h2 is needed")
@pytest.mark.parametrize("load,count", [("half-sent", 64), ("half-sent", 200), ("no-window", 64)])
def test_h2_streams_without_the_token_lock_no_client_out(tmp_path, running, load, count):
    """`count` h2 connections without the token, as many as the connection
    limit or more, each holding one stream: a half-sent request (a POST
    whose HEADERS announce 100 bytes of body that never come), or a whole
    one whose answer the client's flow-control window (0) lets no byte of
    through. While they are held `/agent/version` and `agent status` are
    answered within a second (the first probe may wait out the held
    connections' grace of a second), and the held streams are reset: a
    half-sent one after the read time (10 s), a held answer after the
    write time (`server_timeout`, 2 s here)."""
    conf, settings = write_config(tmp_path, cloud_provider_metadata=[], server_timeout=2)
    port = settings["cmd_port"]
    r = running(conf)
    wait_api(port)
    token = (conf / "auth_token").read_text()
    args = ["--half-sent"] if load == "half-sent" else ["--no-window"]
    flood = H2Flood(port, "", "--connections", str(count), "--streams", "1", *args,
                    path="/agent/flare" if load == "half-sent" else "/agent/version")
    failures, took = [], []
    try:
        flood.wait_open()
        for _ in range(5):
            t0 = time.monotonic()
            code, _, body = curl(port, "/agent/version", token=token)
            t1 = time.monotonic()
            if code != 200:
                failures.append(("version", code, body))
            ok, why = status_ok(tmp_path, conf)
            if not ok:
                failures.append(("status", why))
            took.append((round(t1 - t0, 2), round(time.monotonic() - t1, 2)))
        closed = sum(1 for line in flood.lines if line.startswith("closed"))
        print("answer times (s, version and status):", took, f"{closed} of the {count} closed by the server meanwhile")
        assert failures == [], (failures, api_server_vars(settings))
        assert max(t for t, _ in took[1:]) < TIME_FACTOR and took[0][0] < 2 * TIME_FACTOR, took
        assert max(t for _, t in took[1:]) < TIME_FACTOR, took
        poll(lambda: any(line.startswith("reset") for line in flood.lines), 30, "a held stream reset")
    finally:
        flood.kill()
    if load == "half-sent":
        assert api_server_vars(settings).get("RequestTimeouts", 0) > 0, api_server_vars(settings)
    assert r.proc.poll() is None
    assert r.stop() == 0
