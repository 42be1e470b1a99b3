"""End-to-end tests of the tagger in `agent run`: the workload store and the
tagger start with the agent, and statsd metrics that name an origin query
the tagger at their cardinality while origin-less ones ask nothing."""

import json
import socket

import pytest

from test_agent import AGENT, OPENER, Running, poll, write_config  # noqa: F401
from test_statsd import running, wait_listening  # noqa: F401

pytestmark = pytest.mark.skipif(not AGENT.exists(), reason=f"{AGENT} is not built")


def fetch(url):
    try:
        with OPENER.open(url, timeout=5) as resp:
            return resp.read().decode()
    except OSError:
        return ""


def tagger_queries(text):
    """The tagger_queries counters by their label text."""
    out = {}
    for line in text.splitlines():
        if line.startswith("tagger_queries{"):
            labels, value = line.rsplit(" ", 1)
            out[labels[len("tagger_queries"):]] = float(value)
    return out


def zepstatsd_samples(base):
    doc = fetch(base + "/debug/vars")
    if not doc:
        return 0
    return json.loads(doc).get("aggregator", {}).get("ZepstatsdMetricSample", 0)


def test_tagger_starts_and_counts_origin_queries(tmp_path, running):  # noqa: F811
    conf, settings = write_config(tmp_path, **{"telemetry.enabled": True})
    r = running(conf)
    r.wait_for_output("Starting Kelvane Agent v")
    r.wait_for_output("workloadmeta store initialized successfully")
    r.wait_for_output("workloadmeta tag collector successfully started")
    assert "workload metadata store and tagger" not in r.output()
    port = settings["zepstatsd_port"]
    wait_listening(port)
    base = f"http://127.0.0.1:{settings['expvar_port']}"
    poll(lambda: fetch(base + "/telemetry") != "", 30, "telemetry page")

    sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)

    # Origin-less metrics: counted by the aggregator, no tagger query (a
    # datagram lost on the way is made up by the next round).
    def aggregated():
        if zepstatsd_samples(base) >= 200:
            return True
        for i in range(50):
            sock.sendto(f"e2e.plain.{i % 5}:1|c|#env:e2e".encode(), ("127.0.0.1", port))
        return False

    poll(aggregated, 30, "200 origin-less samples aggregated")
    before = tagger_queries(fetch(base + "/telemetry"))
    assert sum(before.values()) == 0, before

    key = '{cardinality="high",status="success"}'

    def queried():
        sock.sendto(b"e2e.origin:1|c|#zr.internal.entity_id:abc,zr.internal.card:high", ("127.0.0.1", port))
        return tagger_queries(fetch(base + "/telemetry")).get(key, 0) >= 1

    poll(queried, 30, "a high-cardinality tagger query")
    assert r.stop() == 0
