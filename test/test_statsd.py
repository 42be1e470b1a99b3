"""End-to-end tests of the statsd intake of `agent run`: the Debian statsd
client and raw socat datagrams reach the local test receiver with the values
the aggregation rules give, and `agent zepstatsd-stats` reads the server's
per-metric statistics."""

import random
import shutil
import socket
import subprocess
import time

import pytest

from test_agent import AGENT, Running, agent, free_port, poll, write_config  # noqa: F401
from receiver_client import Receiver

statsd = pytest.importorskip("statsd")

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


def wait_listening(port, timeout=20):
    """The agent's UDP socket is bound once /proc/net/udp lists the port."""
    hexport = f":{port:04X} "

    def bound():
        with open("/proc/net/udp") as f:
            return any(hexport in line.split("\n")[0] for line in f.readlines()[1:])

    poll(bound, timeout, f"statsd listening on {port}")


def wait_bucket_start():
    """Send early in a 10-second statsd bucket so that no send straddles two,
    even when a busy machine delays the agent's reading by seconds."""
    while time.time() % 10 > 3:
        time.sleep(0.1)


def series_points(rx, name):
    out = []
    for req in rx.requests(path="/api/v1/series"):
        for s in req.json()["series"]:
            if s["metric"] == name:
                out.append(s)
    return out


def test_statsd_client_values_reach_the_receiver(tmp_path, running, monkeypatch):
    with Receiver() as rx:
        conf, settings = write_config(tmp_path, kel_url=rx.url)
        port = settings["zepstatsd_port"]
        r = running(conf)
        r.wait_for_output("Starting Kelvane Agent v")
        wait_listening(port)
        # Sampled sends are made deterministic: every sampled call is sent.
        monkeypatch.setattr(random, "random", lambda: 0.0)
        c = statsd.StatsClient("127.0.0.1", port)
        wait_bucket_start()
        c.incr("e2e.count", 3, rate=0.5)
        c.incr("e2e.count", 3, rate=0.5)
        c.decr("e2e.count", 2)
        c.gauge("e2e.gauge", 42)
        c.gauge("e2e.gauge", 7)
        c.timing("e2e.timer", 100)
        c.timing("e2e.timer", 200, rate=0.5)
        c.set("e2e.set", "a")
        c.set("e2e.set", "b")
        c.set("e2e.set", "a")
        poll(lambda: series_points(rx, "e2e.timer.max"), 45, "the statsd series")
        want = {
            # (3/0.5 + 3/0.5 - 2) per second of the 10-second bucket.
            "e2e.count": 1.0,
            "e2e.gauge": 7.0,
            "e2e.set": 2.0,
            "e2e.timer.max": 200.0,
            # The 0.5-sampled 200 weighs 2.
            "e2e.timer.avg": (100 + 2 * 200) / 3,
            "e2e.timer.count": 0.3,
            "e2e.timer.95percentile": 200.0,
        }
        for name, value in want.items():
            found = series_points(rx, name)
            assert found, name
            # A counter also reports 0 for the empty bucket before the sends.
            got = sum(p[1] for s in found for p in s["points"])
            assert got == pytest.approx(value), (name, found)
            assert found[0]["host"] == "e2e-host"
        assert series_points(rx, "e2e.count")[0]["type"] == "rate"
        assert series_points(rx, "e2e.gauge")[0]["type"] == "gauge"
        assert r.stop() == 0


@pytest.mark.skipif(shutil.which("socat") is None, reason="socat is not installed")
def test_raw_datagrams_with_tags_events_and_service_checks(tmp_path, running):
    with Receiver() as rx:
        conf, settings = write_config(tmp_path, kel_url=rx.url, **{"enable_payloads.service_checks": True,
                                                                   "enable_payloads.events": True})
        port = settings["zepstatsd_port"]
        r = running(conf)
        r.wait_for_output("Starting Kelvane Agent v")
        wait_listening(port)
        payload = ("e2e.tagged:5|g|#env:prod,role:web\n"
                   "_e{9,12}:e2e title|line1\\nline2|p:low|t:warning|#src:socat\n"
                   "_sc|e2e.check|1|#src:socat|m:degraded\n"
                   "not a metric\n")
        wait_bucket_start()
        subprocess.run(["socat", "-u", "-", f"UDP-SENDTO:127.0.0.1:{port}"], input=payload.encode(), check=True,
                       timeout=10)
        poll(lambda: series_points(rx, "e2e.tagged"), 45, "the tagged series")
        tagged = series_points(rx, "e2e.tagged")[0]
        assert sorted(tagged["tags"]) == ["env:prod", "role:web"]
        assert tagged["points"][0][1] == 5

        def texts():
            return "\n".join(q.text for q in rx.requests() if q.path != "/api/v1/series")

        poll(lambda: "e2e.check" in texts() and "e2e title" in texts(), 45, "the service check and the event")
        checks = [c for q in rx.requests() if q.path in ("/api/v1/check_run", "/api/v2/service_checks")
                  for c in q.json() if c.get("check") == "e2e.check"]
        assert checks, texts()
        assert checks[0]["status"] == 1
        assert checks[0]["message"] == "degraded"
        assert checks[0]["tags"] == ["src:socat"]
        assert "line1\\nline2" in texts()  # the event's text with its line break, JSON-escaped
        assert r.stop() == 0


def test_zepstatsd_stats_command(tmp_path, running):
    conf, settings = write_config(tmp_path)
    r = running(conf)
    r.wait_for_output("Starting Kelvane Agent v")
    # The route is served once the statsd set-up is done, a little after the
    # start line (until then it answers that statsd is not enabled): ask until
    # the statsd server answers.
    want = "Getting the zepstatsd stats from the agent.\n\nZepstatsd metrics stats not enabled in the Agent configuration\n"
    seen = []

    def answer():
        o = agent(tmp_path, "-c", str(conf), "zepstatsd-stats")
        seen.append(o.stdout)
        return o if o.returncode == 0 and o.stdout == want else None

    try:
        poll(answer, 20, "the zepstatsd-stats route")
    except TimeoutError:
        raise AssertionError(f"the last answers: {seen[-3:]}") from None
    assert r.stop() == 0

    conf, settings = write_config(tmp_path, zepstatsd_metrics_stats_enable=True)
    port = settings["zepstatsd_port"]
    r = running(conf, name="run2")
    r.wait_for_output("Starting Kelvane Agent v")
    wait_listening(port)
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        s.sendto(b"stats.seen:1|c|#a:b", ("127.0.0.1", port))

    def table():
        out = agent(tmp_path, "-c", str(conf), "zepstatsd-stats")
        return out.stdout if "stats.seen" in out.stdout else ""

    poll(table, 20, "the metric in the statistics")
    text = table()
    assert "Metric" in text and "Last Seen" in text
    assert "stats.seen" in text and "a:b" in text
    js = agent(tmp_path, "-c", str(conf), "zepstatsd-stats", "--json")
    assert '"name":"stats.seen"' in js.stdout
    assert r.stop() == 0


def expvars(port):
    import json
    import urllib.request
    opener = urllib.request.build_opener(urllib.request.ProxyHandler({}))
    try:
        with opener.open(f"http://127.0.0.1:{port}/debug/vars", timeout=5) as resp:
            return json.loads(resp.read())
    except OSError:
        return None


def test_second_tags_field_and_bad_input_under_bounds(tmp_path, running):
    """A second, empty tags field gives its message no tags without moving its
    value to the tagged series; a datagram of bad messages is counted in full
    but logged in a few short lines, and the drop counters are published."""
    with Receiver() as rx:
        conf, settings = write_config(tmp_path, kel_url=rx.url, zepstatsd_buffer_size=4000000000)
        port = settings["zepstatsd_port"]
        r = running(conf)
        r.wait_for_output("Starting Kelvane Agent v")
        wait_listening(port)
        r.wait_for_output("zepstatsd_buffer_size: 4000000000 is out of range")
        sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        bad = "".join(f"bad{i}:{'x' * 1000}|c\n" for i in range(40))
        wait_bucket_start()
        bucket = int(time.time()) // 10 * 10
        sock.sendto(b"tb.m:1|c|#a:b\ntb.m:5|c|#a:b|#", ("127.0.0.1", port))
        sock.sendto(bad.encode(), ("127.0.0.1", port))

        # The points of the bucket the messages were sent in (a flush just
        # after they arrive may zero-fill the bucket before it first).
        def sent_bucket():
            by_tags = {}
            for s in series_points(rx, "tb.m"):
                for ts, value in s["points"]:
                    if bucket <= ts < bucket + 10:
                        key = tuple(sorted(s.get("tags") or []))
                        by_tags[key] = by_tags.get(key, 0.0) + value
            return by_tags if len(by_tags) >= 2 else None

        by_tags = poll(sent_bucket, 45, "both tb.m series of the bucket sent in")
        # Rates over the 10-second bucket: 1 and 5 increments.
        assert by_tags[("a:b",)] == pytest.approx(0.1), by_tags
        assert by_tags[()] == pytest.approx(0.5), by_tags

        doc = expvars(settings["expvar_port"])
        zsd = doc["zepstatsd"]
        assert zsd["MetricParseErrors"] >= 40
        assert zsd["ErrorLogsSuppressed"] >= 30
        assert "ContextsDropped" in zsd and "StringInternerResets" in zsd
        assert "ZepstatsdContextsDropped" in doc["aggregator"]
        lines = [ln for ln in r.output().splitlines() if "error parsing metric message" in ln]
        assert 1 <= len(lines) <= 10, lines
        assert all(len(ln) < 800 for ln in lines), max(len(ln) for ln in lines)
        assert r.stop() == 0
