"""End-to-end tests of the statsd traffic capture and replay: `agent
zepstatsd-capture` records what reaches a running agent's Unix socket (and
nothing of its UDP port) into a zstd file that Debian's `zstd` and `protoc`
read, `agent zepstatsd-replay` sends it to a second agent, and the two
statsd runtime settings answer through `agent config`."""

import os
import shutil
import signal
import socket
import stat
import struct
import subprocess
import time
from collections import defaultdict

import pytest

from test_agent import AGENT, SOURCE, Running, agent, env_for, free_port, poll, write_config  # noqa: F401
from receiver_client import Receiver

statsd = pytest.importorskip("statsd")

pytestmark = [
    pytest.mark.skipif(not AGENT.exists(), reason=f"{AGENT} is not built"),
    pytest.mark.skipif(shutil.which("socat") is None, reason="socat is not installed"),
    pytest.mark.skipif(shutil.which("zstd") is None, reason="zstd is not installed"),
]

HEADER = bytes([0xD4, 0x74, 0xD0, 0x60, 0xF3, 0xFF, 0x00, 0x00])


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


def start_agent(tmp_path, running, name, rx):
    d = tmp_path / name
    d.mkdir()
    sock = str(d / "s.sock")
    conf, settings = write_config(d, kel_url=rx.url, zepstatsd_socket=sock)
    r = running(conf, name=name)
    r.wait_for_output("Starting Kelvane Agent v")
    poll(lambda: os.path.exists(sock), 30, f"{name}'s statsd socket")
    return conf, settings, sock, r


def cmd(tmp_path, conf, *args, timeout=60):
    return agent(tmp_path, "-c", str(conf), *args, timeout=timeout)


def socat_send(sock, payload):
    subprocess.run(["socat", "-u", "-", f"UNIX-SENDTO:{sock}"], input=payload.encode(), check=True, timeout=10)


def records(raw):
    """The payloads, timestamps and pids of a capture's uncompressed bytes,
    and what follows the end marker."""
    assert raw[:8] == HEADER
    out = []
    off = 8
    while True:
        (n,) = struct.unpack_from("<I", raw, off)
        off += 4
        if n == 0:
            return out, raw[off:]
        out.append(decode_msg(raw[off:off + n]))
        off += n


def decode_msg(b):
    fields = {}
    i = 0
    while i < len(b):
        key, i = varint(b, i)
        num, wire = key >> 3, key & 7
        if wire == 0:
            v, i = varint(b, i)
            fields[num] = v
        else:
            n, i = varint(b, i)
            fields[num] = b[i:i + n]
            i += n
    return fields


def varint(b, i):
    v = shift = 0
    while True:
        c = b[i]
        i += 1
        v |= (c & 0x7F) << shift
        shift += 7
        if c < 0x80:
            return v, i


def totals(rx, prefix):
    """The sum of the points of each (metric, tags) whose name starts with
    `prefix` (a counter's points are per second of its 10-second bucket)."""
    out = defaultdict(float)
    for req in rx.requests(path="/api/v1/series"):
        for s in req.json()["series"]:
            if s["metric"].startswith(prefix):
                out[(s["metric"], tuple(sorted(s.get("tags") or [])))] += sum(p[1] for p in s["points"]) * 10
    return {k: round(v, 6) for k, v in out.items() if v}


def the_datagrams():
    """40 counters, some tagged and some of two lines, and their totals."""
    grams = []
    want = defaultdict(float)
    for i in range(40):
        if i % 5 == 0:
            grams.append(f"cap.uds.two:1|c\ncap.uds.two:2|c|#k:{i % 2}")
            want[("cap.uds.two", ())] += 1
            want[("cap.uds.two", (f"k:{i % 2}",))] += 2
        elif i % 3 == 0:
            grams.append(f"cap.uds.tagged:{i}|c|#env:e2e,n:{i % 4}")
            want[("cap.uds.tagged", ("env:e2e", f"n:{i % 4}"))] += i
        else:
            grams.append(f"cap.uds.plain:{i}|c")
            want[("cap.uds.plain", ())] += i
    return grams, dict(want)


def test_runtime_settings_of_the_statsd_server(tmp_path, running):
    with Receiver() as rx:
        conf, _, _, a = start_agent(tmp_path, running, "a", rx)
        out = cmd(tmp_path, conf, "config", "list-runtime")
        assert out.returncode == 0, out.stderr + out.stdout
        names = sorted(line.split()[0] for line in out.stdout.splitlines()[1:] if line.strip())
        assert names == ["log_level", "zepstatsd_capture_duration", "zepstatsd_stats"], out.stdout
        ok = cmd(tmp_path, conf, "config", "set", "zepstatsd_capture_duration", "10s")
        assert ok.returncode == 0, ok.stdout + ok.stderr
        bad = cmd(tmp_path, conf, "config", "set", "zepstatsd_capture_duration", "start")
        assert bad.returncode != 0
        assert 'time: invalid duration \\"start\\"' in bad.stdout + bad.stderr or \
            'time: invalid duration "start"' in bad.stdout + bad.stderr, bad.stdout + bad.stderr
        off = cmd(tmp_path, conf, "zepstatsd-stats", "--json")
        assert "not enabled" in off.stdout + off.stderr
        on = cmd(tmp_path, conf, "config", "set", "zepstatsd_stats", "true")
        assert on.returncode == 0, on.stdout + on.stderr
        stats = cmd(tmp_path, conf, "zepstatsd-stats", "--json")
        assert stats.returncode == 0, stats.stdout + stats.stderr
        assert stats.stdout.split("Getting the zepstatsd stats from the agent.", 1)[1].strip().startswith("{"), \
            stats.stdout
        assert a.stop() == 0


def test_capture_then_replay_into_a_second_agent(tmp_path, running):
    with Receiver() as rx_a, Receiver() as rx_b:
        conf_a, settings_a, sock_a, a = start_agent(tmp_path, running, "a", rx_a)
        conf_b, _, _, b = start_agent(tmp_path, running, "b", rx_b)
        dest = tmp_path / "caps"
        dest.mkdir()
        os.chmod(dest, 0o1777)

        # A symbolic link to the folder is refused.
        link = tmp_path / "link"
        link.symlink_to(dest)
        refused = cmd(tmp_path, conf_a, "zepstatsd-capture", "-d", "8s", "-p", str(link))
        assert refused.returncode != 0
        assert "specified location is not a directory" in refused.stdout + refused.stderr

        started = cmd(tmp_path, conf_a, "zepstatsd-capture", "-d", "8s", "-p", str(dest))
        assert started.returncode == 0, started.stdout + started.stderr
        assert "Starting a zepstatsd traffic capture session..." in started.stdout
        marker = "Capture started, capture file being written to: "
        assert marker in started.stdout, started.stdout
        path = started.stdout.split(marker, 1)[1].strip()
        assert os.path.dirname(path) == str(dest) and os.path.basename(path).startswith("zephrel-capture-")

        again = cmd(tmp_path, conf_a, "zepstatsd-capture", "-d", "8s", "-p", str(dest))
        assert again.returncode != 0
        assert "Ongoing capture in progress" in again.stdout + again.stderr

        grams, want = the_datagrams()
        before = time.time_ns()
        for g in grams:
            socat_send(sock_a, g)
        statsd.StatsClient("127.0.0.1", settings_a["zepstatsd_port"]).incr("cap.udp.c", 5)
        after = time.time_ns()

        def complete():
            return subprocess.run(["zstd", "-t", "-q", path], capture_output=True).returncode == 0

        poll(complete, 40, "the completed capture file")
        assert stat.S_IMODE(os.stat(path).st_mode) == 0o600
        raw = subprocess.run(["zstd", "-dc", path], capture_output=True, check=True).stdout
        recs, rest = records(raw)
        assert [r[3].decode() for r in recs] == grams
        for r in recs:
            assert before <= r[1] <= after + 10**9, r
            assert r.get(4, 0) == 0 and r[2] == len(r[3])
        assert rest == bytes(4) and raw.endswith(bytes(8))

        # protoc reads a record as the local API's message.
        (n,) = struct.unpack_from("<I", raw, 8)
        dec = subprocess.run(["protoc", "--decode=zephrel.model.v1.UnixZepstatsdMsg",
                              "-I", str(SOURCE / "proto"), "zephrel/model/v1/model.proto"],
                             input=raw[12:12 + n], capture_output=True, check=True)
        assert f'payload: "{grams[0].splitlines()[0]}' in dec.stdout.decode(), dec.stdout

        # A's own totals, once flushed.
        poll(lambda: totals(rx_a, "cap.uds") == want, 60, "A's series")
        assert any(m == "cap.udp.c" for m, _ in totals(rx_a, "cap.udp"))

        replay = cmd(tmp_path, conf_b, "zepstatsd-replay", "-f", path, timeout=120)
        assert replay.returncode == 0, replay.stdout + replay.stderr
        assert "Replaying zepstatsd traffic..." in replay.stdout
        assert "replay done" in replay.stdout, replay.stdout
        poll(lambda: totals(rx_b, "cap.uds") == want, 60, f"B's series {totals(rx_b, 'cap.uds')} to be {want}")
        assert totals(rx_b, "cap.udp") == {}
        assert a.stop() == 0
        assert b.stop() == 0


def test_sigterm_mid_capture_completes_the_file(tmp_path, running):
    with Receiver() as rx:
        conf, _, sock, a = start_agent(tmp_path, running, "a", rx)
        dest = tmp_path / "caps"
        dest.mkdir()
        os.chmod(dest, 0o1777)
        started = cmd(tmp_path, conf, "zepstatsd-capture", "-d", "10m", "-p", str(dest))
        assert started.returncode == 0, started.stdout + started.stderr
        path = started.stdout.split("capture file being written to: ", 1)[1].strip()
        socat_send(sock, "cap.term:1|c")
        assert a.stop(signal.SIGTERM) == 0
        subprocess.run(["zstd", "-t", "-q", path], check=True)
        raw = subprocess.run(["zstd", "-dc", path], capture_output=True, check=True).stdout
        recs, rest = records(raw)
        assert rest == bytes(4) and raw.endswith(bytes(8))
        assert [r[3] for r in recs] in ([], [b"cap.term:1|c"])

