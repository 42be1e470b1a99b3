"""End-to-end test of the continuous profiler of `agent run`: with
internal_profiling on, a multipart upload with a gperftools CPU profile,
the heap page and the event reaches the intake of
internal_profiling.profile_zr_url; none once it is switched off."""

import struct
import time

import pytest

from test_agent import AGENT, Running, agent, poll, write_config  # noqa: F401
from receiver_client import Receiver

pytestmark = pytest.mark.skipif(not AGENT.exists(), reason=f"{AGENT} is not built")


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


def cmd(tmp_path, conf, *args, timeout=60):
    return agent(tmp_path, "-c", str(conf), *args, timeout=timeout)


def profile_posts(rx):
    return [q for q in rx.requests() if q.method == "POST" and q.path == "/profiling/v1/input"]


def test_internal_profiling_uploads_profiles_until_switched_off(tmp_path, running):
    with Receiver() as rx:
        d = tmp_path / "p"
        d.mkdir()
        conf, _ = write_config(d, kel_url=rx.url, **{"internal_profiling.enabled": True,
                                                     "internal_profiling.profile_zr_url":
                                                     rx.url + "/profiling/v1/input"})
        a = running(conf, name="p")
        a.wait_for_output("Starting Kelvane Agent v")
        poll(lambda: profile_posts(rx), 40, "a profile upload")
        post = profile_posts(rx)[0]
        body = post.raw_body
        assert post.header("Content-Type").startswith("multipart/form-data; boundary=")
        assert post.header("kel-api-key") == "0123456789abcdef0123456789abcdef"
        assert b"zephrel-agent" in body and b"version:" in body
        for part in (b'name="event"', b'name="cpu.prof"', b'name="heap.txt"'):
            assert part in body
        cpu = body[body.index(b'name="cpu.prof"'):]
        cpu = cpu[cpu.index(b"\r\n\r\n") + 4:]
        assert struct.unpack_from("<3Q", cpu) == (0, 3, 0)

        # Switched off during the next profile: that profile is never posted.
        assert cmd(d, conf, "config", "set", "internal_profiling", "false").returncode == 0
        assert cmd(d, conf, "config", "set", "internal_profiling", "true").returncode == 0
        assert cmd(d, conf, "config", "set", "internal_profiling", "false").returncode == 0
        count = len(profile_posts(rx))
        deadline = time.time() + 17  # past the 15-second profile that was cut short
        while time.time() < deadline:
            assert len(profile_posts(rx)) == count
            time.sleep(0.5)
        assert a.stop() == 0


def test_runtime_settings_restart_and_bad_values(tmp_path, running):
    with Receiver() as rx:
        d = tmp_path / "s"
        d.mkdir()
        conf, _ = write_config(d, kel_url=rx.url,
                               **{"internal_profiling.profile_zr_url": rx.url + "/profiling/v1/input"})
        a = running(conf, name="s")
        a.wait_for_output("Starting Kelvane Agent v")
        poll(lambda: cmd(d, conf, "config", "get", "log_level").returncode == 0, 30, "the local API")

        # "Restart" is taken whatever its case; the key then tells whether
        # the profiler runs.
        for value in ("Restart", "restart"):
            r = cmd(d, conf, "config", "set", "internal_profiling", value)
            assert r.returncode == 0, r.stdout + r.stderr
            got = cmd(d, conf, "config", "get", "internal_profiling")
            assert got.returncode == 0, got.stdout + got.stderr
            assert got.stdout.strip() in ("internal_profiling is set to: true",
                                          "internal_profiling is set to: false"), got.stdout
        assert cmd(d, conf, "config", "set", "internal_profiling", "false").returncode == 0
        assert "internal_profiling is set to: false" in cmd(d, conf, "config", "get", "internal_profiling").stdout

        # The command line sends texts: a value that is no integer is the
        # parser's error.
        for value in ("1.5", "true"):
            r = cmd(d, conf, "config", "set", "runtime_block_profile_rate", value)
            assert r.returncode != 0, r.stdout
            assert "GetInt: " in r.stdout + r.stderr, r.stdout + r.stderr
        assert "runtime_block_profile_rate is set to: 0" in cmd(d, conf, "config", "get",
                                                                 "runtime_block_profile_rate").stdout
        assert a.stop() == 0
