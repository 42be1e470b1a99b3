"""Shared by every end-to-end test file: the product's folders of the
programs a test file starts (default log files, configuration and run
folders) are its own, under pytest's temporary folder, rather than
/var/log/kelvane, /var/lib/kelvane and /etc/kelvane.

The programs find those folders in the registry (KELVANE_REGISTRY_ROOT)
under the product's key, as an installer records them; a test that sets
its own registry root keeps it.

In a build whose programs run slower (a sanitizer build sets
KELVANE_TIME_FACTOR, cmake/Kelvane.cmake), the time limits of the waits on
programs (subprocess's run, communicate and wait) are multiplied by that
factor, as tools/receiver_client.py's poll() multiplies its own (the
factor is read there, for every file of the suite).

On a runner whose /sys is its own (no control groups mounted below it),
the tests' programs get the control groups in a mount namespace of the test
process's own (control_groups.py).

The `tinyproxy` fixture is an HTTP proxy on loopback for one test
(`Proxy(port, log)`); the test skips where tinyproxy is not installed.
"""

import collections
import json
import os
import socket
import subprocess
import sys
from pathlib import Path

import pytest

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "tools"))
sys.path.insert(0, str(Path(__file__).resolve().parent))
from receiver_client import TIME_FACTOR, poll  # noqa: E402
from ports import free_port  # noqa: E402
import control_groups  # noqa: E402

# On a runner whose /sys is its own, the control groups are mounted for this
# process and the programs its tests start (control_groups.py); where they
# cannot be, the tests that need them skip, saying so.
control_groups.ensure()


def _scale_subprocess_waits(factor):
    wait, communicate = subprocess.Popen.wait, subprocess.Popen.communicate

    def scaled(timeout):
        return None if timeout is None else timeout * factor

    def scaled_wait(self, timeout=None):
        # communicate's own last wait is for what remains of its limit,
        # already scaled.
        return wait(self, timeout if getattr(self, "_kelvane_communicating", False) else scaled(timeout))

    def scaled_communicate(self, input=None, timeout=None):
        self._kelvane_communicating = True
        try:
            return communicate(self, input, scaled(timeout))
        finally:
            self._kelvane_communicating = False

    # subprocess.run waits through communicate.
    subprocess.Popen.wait = scaled_wait
    subprocess.Popen.communicate = scaled_communicate


if TIME_FACTOR != 1:
    _scale_subprocess_waits(TIME_FACTOR)


@pytest.fixture(scope="session", autouse=True)
def product_folders(tmp_path_factory):
    root = tmp_path_factory.mktemp("product")
    key = root / "registry" / "hkey_local_machine" / "software" / "kelvane" / "kelvane agent"
    key.mkdir(parents=True)
    (key / "values.json").write_text(json.dumps({"configroot": {"type": 1, "data": str(root / "programdata")}}))
    (root / "programdata" / "logs").mkdir(parents=True)
    saved = os.environ.get("KELVANE_REGISTRY_ROOT")
    os.environ["KELVANE_REGISTRY_ROOT"] = str(root / "registry")
    yield root / "programdata"
    if saved is None:
        os.environ.pop("KELVANE_REGISTRY_ROOT", None)
    else:
        os.environ["KELVANE_REGISTRY_ROOT"] = saved


import threading  # noqa: E402

# Every program a test starts (subprocess.Popen) that still runs at the end
# of the session (a stop that raised, a helper without one) is listed and
# killed there: a failed suite leaves no program of its own running.
_started = []
_started_lock = threading.Lock()  # side-by-side cases start programs from threads
_popen_init = subprocess.Popen.__init__


def _tracked_init(self, *args, **kwargs):
    _popen_init(self, *args, **kwargs)
    with _started_lock:
        if len(_started) >= 256:  # those already reaped go
            _started[:] = [p for p in _started if p.returncode is None]
        _started.append(self)


subprocess.Popen.__init__ = _tracked_init


def pytest_sessionfinish(session, exitstatus):
    import sys

    with _started_lock:
        left = [p for p in _started if p.poll() is None]
        _started.clear()
    if not left:
        return
    lines = "".join(f"\n  pid {p.pid}: {p.args if isinstance(p.args, str) else ' '.join(map(str, p.args))}"
                    for p in left)
    print(f"\nprograms the tests started, still running at the end (killed):{lines}", file=sys.stderr)
    for p in left:
        p.kill()
    for p in left:
        try:
            p.wait(timeout=10)
        except subprocess.TimeoutExpired:
            pass


# In a sanitizer build (cmake/sanitizer-env.sh set the sanitizers' options
# of this process), the programs a test starts write their sanitizers'
# reports (a leak found at their exit, an error) into a folder of that test,
# one file a process, rather than onto a standard error the test may not
# read: any report there fails the test that started the program, whatever
# exit status the test asked for.
_SANITIZER_OPTIONS = ("ASAN_OPTIONS", "UBSAN_OPTIONS")


@pytest.fixture(autouse=True)
def sanitizer_reports(tmp_path_factory, request):
    if "ASAN_OPTIONS" not in os.environ:
        yield
        return
    folder = tmp_path_factory.mktemp("sanitizer")
    saved = {name: os.environ.get(name) for name in _SANITIZER_OPTIONS}
    for name in _SANITIZER_OPTIONS:
        kind = name.split("_")[0].lower()
        os.environ[name] = ":".join(filter(None, [saved[name], f"log_path={folder / kind}"]))
    try:
        yield
    finally:
        for name, value in saved.items():
            if value is None:
                os.environ.pop(name, None)
            else:
                os.environ[name] = value
    reports = [f"{f.name}:\n{f.read_text(errors='replace')}" for f in sorted(folder.iterdir()) if f.stat().st_size]
    if reports:
        pytest.fail(f"sanitizer reports of the programs {request.node.name} started:\n" + "\n".join(reports),
                    pytrace=False)


# An HTTP proxy on loopback for a test: its port, and its log (a line per
# request) in the test's folder.
Proxy = collections.namedtuple("Proxy", "port log")


@pytest.fixture
def tinyproxy(tmp_path):
    if not os.access("/usr/bin/tinyproxy", os.X_OK):
        pytest.skip("tinyproxy is not installed")
    port = free_port()
    log = tmp_path / "tinyproxy.log"
    conf = tmp_path / "tinyproxy.conf"
    conf.write_text(f"Port {port}\nListen 127.0.0.1\nTimeout 30\nMaxClients 20\nAllow 127.0.0.1\n"
                    f"LogLevel Info\nLogFile \"{log}\"\n")
    proc = subprocess.Popen(["/usr/bin/tinyproxy", "-d", "-c", str(conf)], stdout=subprocess.DEVNULL,
                            stderr=subprocess.DEVNULL)

    def up():
        try:
            socket.create_connection(("127.0.0.1", port), timeout=0.2).close()
            return True
        except OSError:
            return False
    try:
        poll(up, 10, "tinyproxy")
        yield Proxy(port, log)
    finally:
        proc.terminate()
        proc.wait(timeout=10)
