"""Client of the local test receiver (tools/test_receiver.py) for tests.

    from receiver_client import Receiver

    with Receiver() as rx:                      # own process, free port
        rx.set_script([{"path": "/api/", "responses": [
            {"status": 503, "times": 3, "headers": {"Retry-After": "1"}},
            {"status": 200}]}])
        mark = rx.mark()
        ...                                     # make the program under test send
        reqs = rx.wait_for_requests(4, since=mark, path_prefix="/api/")
        assert reqs[-1].json()["series"]

Waiting is always polling against a deadline. Python standard library only.
"""

import base64
import json
import os
import shutil
import subprocess
import sys
import tempfile
import time
import urllib.error
import urllib.parse
import urllib.request
from pathlib import Path

RECEIVER = Path(__file__).resolve().with_name("test_receiver.py")
DEFAULT_PYTHON = "/usr/bin/python3" if os.access("/usr/bin/python3", os.X_OK) else sys.executable
POLL_INTERVAL = 0.02
# How many times longer the programs under test may take than in a plain
# build (a sanitizer build's tests set it, cmake/Kelvane.cmake): every wait
# of poll() is multiplied by it.
TIME_FACTOR = float(os.environ.get("KELVANE_TIME_FACTOR") or 1)

# The receiver is on loopback: never route control calls through a proxy
# from the environment.
_opener = urllib.request.build_opener(urllib.request.ProxyHandler({}))


class ReceiverError(RuntimeError):
    pass


class RecordedRequest(dict):
    """One record of the receiver (a dict), with helpers."""

    @property
    def index(self):
        return self["index"]

    @property
    def method(self):
        return self["method"]

    @property
    def path(self):
        return self["path"]

    @property
    def query(self):
        return self["query"]

    @property
    def status(self):
        return self["status"]

    @property
    def error(self):
        return self["error"]

    @property
    def body(self):
        """The decoded body as bytes."""
        return base64.b64decode(self["body_b64"])

    @property
    def raw_body(self):
        """The body as received (before Content-Encoding was undone)."""
        if "raw_body_b64" in self:
            return base64.b64decode(self["raw_body_b64"])
        return self.body

    @property
    def text(self):
        return self["body_text"]

    def json(self):
        return json.loads(self.body)

    def header_values(self, name):
        name = name.lower()
        return [v for k, v in self["headers"] if k.lower() == name]

    def header(self, name, default=None):
        values = self.header_values(name)
        return values[0] if values else default


def poll_pause(took):
    """The pause after a check that took `took` seconds: POLL_INTERVAL, or
    three times the check when that is longer (half a second at most). A
    check that runs a program (the agent's CLI, kubectl) then keeps a
    quarter of a core at most, which leaves the CPU to the programs under
    test while cases run side by side."""
    return min(max(POLL_INTERVAL, 3 * took), 0.5)


def poll(check, timeout, what):
    """Calls check() until it returns a true value, or raises TimeoutError
    (after `timeout` seconds times TIME_FACTOR)."""
    timeout *= TIME_FACTOR
    deadline = time.monotonic() + timeout
    while True:
        start = time.monotonic()
        result = check()
        if result:
            return result
        now = time.monotonic()
        if now >= deadline:
            raise TimeoutError(f"timed out after {timeout}s waiting for {what}")
        time.sleep(poll_pause(now - start))


_STATUS_WORDS = {"OK": 0, "WARNING": 1, "CRITICAL": 2, "UNKNOWN": 3}


def received_service_checks(rx):
    """Every service check received, as {"check", "status", "tags", "message",
    "host_name"}: those of the service-check payloads, and those a check
    submitted, which travel as events of type "service-check" in the v1
    intake (title = check name, a tag "status:<WORD>")."""
    out = []
    for req in rx.requests():
        if req.path in ("/api/v1/check_run", "/api/v2/service_checks"):
            out.extend(req.json())
        elif req.path == "/intake/":
            try:
                doc = req.json()
            except ValueError:
                continue
            events = doc.get("events") if isinstance(doc, dict) else None
            for e in (events or {}).get("service-check", []):
                # The status tag is added last, but the aggregator sorts tags.
                tags, status = [], None
                for t in e.get("tags") or []:
                    if status is None and t.startswith("status:") and t[len("status:"):] in _STATUS_WORDS:
                        status = _STATUS_WORDS[t[len("status:"):]]
                    else:
                        tags.append(t)
                out.append({"check": e.get("msg_title"), "status": status, "tags": tags,
                            "message": e.get("msg_text", ""), "host_name": e.get("host", "")})
    return out


class Receiver:
    """Runs the receiver as a subprocess on a free loopback port."""

    def __init__(self, script=None, state_dir=None, host="127.0.0.1", port=0,
                 python=DEFAULT_PYTHON, extra_args=()):
        self.script = script
        self.state_dir = state_dir
        self.host = host
        self.requested_port = port
        self.python = python
        self.extra_args = list(extra_args)
        self.proc = None
        self.port = None
        self._tmp = None
        self._log = None

    # ------------------------------------------------------------ process

    def start(self, timeout=15.0):
        self._tmp = tempfile.mkdtemp(prefix="kelvane-receiver-")
        port_file = os.path.join(self._tmp, "port")
        cmd = [self.python, str(RECEIVER), "--host", self.host, "--port", str(self.requested_port),
               "--port-file", port_file]
        if self.script is not None:
            script_file = os.path.join(self._tmp, "script.json")
            with open(script_file, "w", encoding="utf-8") as f:
                json.dump(self.script, f)
            cmd += ["--script", script_file]
        if self.state_dir is not None:
            cmd += ["--state-dir", str(self.state_dir)]
        cmd += self.extra_args
        self._log = open(os.path.join(self._tmp, "receiver.log"), "wb")
        self.proc = subprocess.Popen(cmd, stdin=subprocess.DEVNULL, stdout=self._log,
                                     stderr=subprocess.STDOUT)

        def ready():
            if self.proc.poll() is not None:
                raise ReceiverError(f"receiver exited with status {self.proc.returncode}:\n{self.log()}")
            try:
                with open(port_file, encoding="ascii") as f:
                    text = f.read().strip()
            except FileNotFoundError:
                return None
            return int(text) if text else None

        try:
            self.port = poll(ready, timeout, "the receiver's port file")
            poll(self._healthy, timeout, "the receiver's health answer")
        except BaseException:
            self.stop()
            raise
        return self

    def _healthy(self):
        try:
            return self.health()["status"] == "ok"
        except (OSError, ValueError):
            return False

    def stop(self, timeout=10.0):
        """Stops the receiver (SIGTERM, then SIGKILL); returns its exit status."""
        rc = None
        if self.proc is not None:
            if self.proc.poll() is None:
                self.proc.terminate()
                try:
                    self.proc.wait(timeout)
                except subprocess.TimeoutExpired:
                    self.proc.kill()
                    self.proc.wait()
            rc = self.proc.returncode
        if self._log is not None:
            self._log.close()
            self._log = None
        if self._tmp is not None:
            shutil.rmtree(self._tmp, ignore_errors=True)
            self._tmp = None
        return rc

    def log(self):
        """What the receiver printed so far."""
        if self._tmp is None:
            return ""
        try:
            with open(os.path.join(self._tmp, "receiver.log"), "rb") as f:
                return f.read().decode("utf-8", "replace")
        except OSError:
            return ""

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.stop()

    # ------------------------------------------------------------ control

    @property
    def url(self):
        host = f"[{self.host.strip('[]')}]" if ":" in self.host else self.host
        return f"http://{host}:{self.port}"

    def _control(self, method, endpoint, doc=None, params=None, timeout=10.0):
        url = f"{self.url}/_receiver/{endpoint}"
        if params:
            url += "?" + urllib.parse.urlencode({k: v for k, v in params.items() if v is not None})
        data = None if doc is None else json.dumps(doc).encode("utf-8")
        req = urllib.request.Request(url, data=data, method=method,
                                     headers={"Content-Type": "application/json"})
        try:
            with _opener.open(req, timeout=timeout) as resp:
                return json.loads(resp.read())
        except urllib.error.HTTPError as e:
            raise ReceiverError(f"{method} {url}: {e.code} {e.read().decode('utf-8', 'replace')}") from None

    def health(self):
        return self._control("GET", "health")

    def mark(self):
        """The index the next recorded request will get."""
        return self.health()["next"]

    def set_script(self, rules):
        """Replaces the script: a list of rules or {"rules": [...]}."""
        return self._control("POST", "script", rules)

    def get_script(self):
        return self._control("GET", "script")

    def reset(self):
        """Forgets the records and restarts the startup script."""
        return self._control("POST", "reset", {})

    def requests(self, since=0, path=None, path_prefix=None, method=None):
        doc = self._control("GET", "requests", params={
            "since": since, "path": path, "path_prefix": path_prefix, "method": method})
        return [RecordedRequest(r) for r in doc["requests"]]

    def wait_for_requests(self, count=1, timeout=10.0, since=0, **filters):
        """Polls until at least count matching requests are recorded; returns them all."""
        seen = []

        def enough():
            seen[:] = self.requests(since=since, **filters)
            return len(seen) >= count

        try:
            poll(enough, timeout, f"{count} request(s) matching {filters or 'anything'} since {since}")
        except TimeoutError as e:
            got = [f"{r.method} {r.path}" for r in seen]
            raise TimeoutError(f"{e}; got {len(seen)}: {got}") from None
        return list(seen)

    def wait_for_request(self, timeout=10.0, since=0, **filters):
        return self.wait_for_requests(1, timeout, since, **filters)[0]
