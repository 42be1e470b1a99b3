"""Every thread of a running `agent run` and `spanhub` has a name of its own:
/proc/<pid>/task/*/comm never shows the program's name alone."""

import os
import signal
import socket
import subprocess
import sys
import time
import urllib.request
from collections import Counter
from pathlib import Path

import pytest

SOURCE = Path(os.environ.get("KELVANE_SOURCE", Path(__file__).resolve().parents[1]))
BIN = Path(os.environ.get("KELVANE_BIN", SOURCE / "build" / "bin"))
AGENT = BIN / "agent"
SPANHUB = BIN / "spanhub"
API_KEY = "0123456789abcdef0123456789abcdef"
OPENER = urllib.request.build_opener(urllib.request.ProxyHandler({}))
sys.path.insert(0, str(SOURCE / "test"))

from test_spanhub import env_for, free_port  # noqa: E402
# How long the names are watched once the program answers: threads started
# a little after the start (the first flush, the first metadata send) are
# seen too.
WATCH_S = 3.0


def thread_names(pid):
    names = {}
    for task in Path(f"/proc/{pid}/task").iterdir():
        try:
            names[task.name] = (task / "comm").read_text().strip()
        except OSError:
            pass  # the thread ended meanwhile
    return names


def answers(port, path):
    try:
        with OPENER.open(f"http://127.0.0.1:{port}{path}", timeout=2) as resp:
            return resp.status == 200
    except OSError:
        return False


def watch(proc, port, path, out_path):
    """Waits until the program answers on `port`, then gathers the names of
    its threads for WATCH_S seconds; returns {tid: name}."""
    deadline = time.monotonic() + 60
    while not answers(port, path):
        if proc.poll() is not None:
            raise AssertionError(f"the program exited with {proc.returncode}: {out_path.read_text(errors='replace')}")
        if time.monotonic() > deadline:
            raise AssertionError(f"no answer on {path}: {out_path.read_text(errors='replace')}")
        time.sleep(0.1)
    seen = {}
    end = time.monotonic() + WATCH_S
    while time.monotonic() < end:
        seen.update(thread_names(proc.pid))
        time.sleep(0.2)
    return seen


def check_no_unnamed(seen, program, main_tid):
    # The main thread keeps the program's name; every other one has its own.
    offenders = Counter(name for tid, name in seen.items() if tid != str(main_tid) and name == program)
    assert not offenders, (f"{sum(offenders.values())} thread(s) of {program} named after the program alone; "
                           f"all names: {sorted(Counter(seen.values()).items())}")


def run(tmp_path, argv, out_name):
    out_path = tmp_path / out_name
    out = open(out_path, "w")
    proc = subprocess.Popen(argv, stdout=out, stderr=subprocess.STDOUT, env=env_for(tmp_path))
    return proc, out, out_path


def stop(proc, out):
    try:
        if proc.poll() is None:
            proc.send_signal(signal.SIGINT)
            try:
                proc.wait(timeout=30)
            except subprocess.TimeoutExpired:
                proc.kill()
                proc.wait()
    finally:
        out.close()


@pytest.mark.skipif(not AGENT.exists(), reason=f"{AGENT} is not built")
def test_agent_threads_have_names(tmp_path):
    expvar_port = free_port()
    (tmp_path / "kelvane.yaml").write_text("\n".join([
        "hostname: names-host",
        f"api_key: {API_KEY}",
        "kel_url: http://127.0.0.1:9",
        "cloud_provider_metadata: []",
        "log_level: info",
        f"log_file: {tmp_path / 'agent.log'}",
        f"run_path: {tmp_path}",
        f'expvar_port: "{expvar_port}"',
        f"cmd_port: {free_port()}",
        f"zepstatsd_port: {free_port(socket.SOCK_DGRAM)}",
        "cloud_provider_metadata: []",
        # The GUI's threads are watched too, on a port of the test's own.
        f"GUI_port: {free_port()}",
    ]) + "\n")
    proc, out, out_path = run(tmp_path, [str(AGENT), "run", "-c", str(tmp_path)], "agent.out")
    try:
        seen = watch(proc, expvar_port, "/debug/vars", out_path)
    finally:
        stop(proc, out)
    check_no_unnamed(seen, "agent", proc.pid)


@pytest.mark.skipif(not SPANHUB.exists(), reason=f"{SPANHUB} is not built")
def test_spanhub_threads_have_names(tmp_path):
    port = free_port()
    config = tmp_path / "kelvane.yaml"
    config.write_text("\n".join([
        f"api_key: {API_KEY}",
        "hostname: names-host",
        f"log_file: {tmp_path / 'agent.log'}",
        f"zepstatsd_port: {free_port(socket.SOCK_DGRAM)}",
        "cloud_provider_metadata: []",
        "apm_config:",
        "  enabled: true",
        f"  receiver_port: {port}",
        "  apm_kel_url: http://127.0.0.1:9",
        f"  log_file: {tmp_path / 'spanhub.log'}",
    ]) + "\n")
    proc, out, out_path = run(tmp_path, [str(SPANHUB), "-config", str(config), "-foreground"], "spanhub.out")
    try:
        seen = watch(proc, port, "/info", out_path)
    finally:
        stop(proc, out)
    check_no_unnamed(seen, "spanhub", proc.pid)
