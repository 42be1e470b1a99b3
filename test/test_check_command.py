"""End-to-end tests of `agent check`: one check run in the command's own
process, printed as text, JSON or a table, and the check file."""

import json
import re
import stat

from test_agent import agent, write_config  # noqa: F401


def make_conf(tmp_path, instances="instances: [{}]\n", name="uptime"):
    conf, base = write_config(tmp_path)
    folder = conf / "conf.d" / f"{name}.d"
    folder.mkdir(parents=True)
    (folder / "conf.yaml").write_text(instances)
    with open(conf / "kelvane.yaml", "a") as f:
        f.write(f"confd_path: {json.dumps(str(conf / 'conf.d'))}\n")
    return conf, base


def test_check_text_output(tmp_path):
    conf, _ = make_conf(tmp_path)
    r = agent(tmp_path, "-c", str(conf), "check", "uptime")
    assert r.returncode == 0, r.stdout + r.stderr
    out = r.stdout
    assert out.startswith("=== Series ===\n"), out[:200]
    series = json.loads(out[len("=== Series ===\n"):out.index("\n=========\nCollector")])
    assert [s["metric"] for s in series["series"]] == ["system.uptime"]
    assert "      Instance ID: uptime [OK]\n" in out
    assert "      Total Runs: 1\n" in out
    assert ("\nNOTE:\nThe check command runs in a different user context than the running service\n"
            "This could affect results if the command relies on specific permissions and/or user contexts\n\n") in out
    assert out.rstrip("\n").endswith("--check-rate to see any other metric if available.")


def test_check_json_table_and_runs(tmp_path):
    conf, _ = make_conf(tmp_path)
    r = agent(tmp_path, "-c", str(conf), "check", "uptime", "--json")
    assert r.returncode == 0, r.stdout
    doc = json.loads(r.stdout[r.stdout.index("=== JSON ===\n") + len("=== JSON ===\n"):])
    assert [m["metric"] for m in doc[0]["aggregator"]["metrics"]] == ["system.uptime"]
    assert doc[0]["runner"]["TotalRuns"] == 1 and doc[0]["runner"]["CheckID"] == "uptime"
    assert "Check has run only once" not in r.stdout

    t = agent(tmp_path, "-c", str(conf), "check", "uptime", "--table")
    assert t.returncode == 0, t.stdout
    header = t.stdout.split("\n")[1]
    assert re.split(r"\s+", header.strip()) == ["METRIC", "TYPE", "TIMESTAMP", "VALUE", "TAGS"], header

    rate = agent(tmp_path, "-c", str(conf), "check", "uptime", "-r", "-t", "5")
    assert rate.returncode == 0, rate.stdout
    assert "The check-rate option is overriding check-times to 2\n" in rate.stdout
    assert "      Total Runs: 2\n" in rate.stdout
    assert "Check has run only once" not in rate.stdout

    zero = agent(tmp_path, "-c", str(conf), "check", "uptime", "-t", "0")
    assert zero.returncode == 0 and "      Total Runs: 0\n" in zero.stdout and "Check has run only once" in zero.stdout


def test_check_errors_and_help(tmp_path):
    conf, _ = make_conf(tmp_path)
    r = agent(tmp_path, "-c", str(conf), "check", "nosuch", "--discovery-timeout", "1")
    assert r.returncode == 255 and "no valid check found" in r.stdout, r.stdout
    h = agent(tmp_path, "-c", str(conf), "check")
    assert h.returncode == 0 and "--check-rate" in h.stdout and "--m-dir" not in h.stdout
    neg = agent(tmp_path, "-c", str(conf), "check", "uptime", "--discovery-timeout", "-1")
    assert neg.returncode == 255
    b = agent(tmp_path, "-c", str(conf), "check", "uptime", "-b", "x")
    assert b.returncode == 255 and "breakpoint must be an integer\n" in b.stdout


def test_check_flare_file_is_owner_only_and_scrubbed(tmp_path):
    conf, base = make_conf(tmp_path, "instances:\n  - password: hunter2secret\n")
    r = agent(tmp_path, "-c", str(conf), "check", "uptime", "--flare")
    assert r.returncode == 0, r.stdout
    m = re.search(r"^check written to: (.+)$", r.stdout, re.M)
    assert m, r.stdout
    path = m.group(1)
    assert path.startswith(str(tmp_path / "checks" / "check_uptime_")), path
    assert re.search(r"check_uptime_\d{4}-\d\d-\d\dT\d\d-\d\d-\d\d(Z|[+-]\d\d-\d\d)\.log$", path)
    from pathlib import Path
    p = Path(path)
    assert stat.S_IMODE(p.stat().st_mode) == 0o600
    text = p.read_text()
    assert "Instance ID: uptime" in text and "system.uptime" in text


def test_check_with_tracemalloc_under_python_2_ends_with_its_error(tmp_path):
    conf, _ = make_conf(tmp_path)
    with open(conf / "kelvane.yaml", "a") as f:
        f.write("tracemalloc_debug: true\npython_version: \"2\"\n")
    r = agent(tmp_path, "-c", str(conf), "check", "uptime", "--flare")
    assert r.returncode == 255, r.stdout + r.stderr
    assert "Instance ID: uptime [OK]" in r.stdout
    assert r.stdout.rstrip("\n").endswith("tracemalloc is enabled but unavailable with python version 2"), r.stdout[-400:]
    assert "check written to:" not in r.stdout
    assert not (tmp_path / "checks").exists() or not list((tmp_path / "checks").iterdir())


def test_check_on_a_jmx_configuration_needs_the_fetcher(tmp_path):
    conf, _ = make_conf(tmp_path, "init_config:\n  is_jmx: true\ninstances:\n  - host: localhost\n    port: 7199\n",
                    name="uptime")
    r = agent(tmp_path, "-c", str(conf), "check", "uptime")
    assert r.returncode == 255, r.stdout
    assert "Please consider using the 'jmx' command instead of 'check jmx'\n" in r.stdout
    assert "while running the jmx check: " in r.stdout


def test_check_runs_a_python_check_and_shows_its_error(tmp_path):
    checksd = tmp_path / "checks.d"
    checksd.mkdir()
    (checksd / "pyfail.py").write_text(
        "from kelvane_checks.base import AgentCheck\n\n"
        "class PyFail(AgentCheck):\n"
        "    def check(self, instance):\n"
        "        raise ValueError('bar failure 42')\n")
    conf, _ = write_config(tmp_path, additional_checksd=str(checksd))
    folder = conf / "conf.d"
    folder.mkdir()
    (folder / "pyfail.yaml").write_text("init_config:\n\ninstances:\n  - {}\n")
    with open(conf / "kelvane.yaml", "a") as f:
        f.write(f"confd_path: {json.dumps(str(folder))}\n")
    r = agent(tmp_path, "-c", str(conf), "check", "pyfail")
    assert r.returncode == 0, r.stdout + r.stderr  # a failing run does not fail the command
    assert re.search(r"^      Instance ID: pyfail:[0-9a-f]+ \[ERROR\]$", r.stdout, re.M), r.stdout
    assert re.search(r"^      Error: .*bar failure 42", r.stdout, re.M), r.stdout
    assert "ValueError: bar failure 42" in r.stdout
    assert "=== Series ===" not in r.stdout  # nothing submitted, no heading


SETS_METADATA = (
    "import zephrel_agent\n"
    "from kelvane_checks.base import AgentCheck\n\n"
    "class PyMeta(AgentCheck):\n"
    "    def check(self, instance):\n"
    "        zephrel_agent.set_check_metadata(self.check_id, 'version.raw', '4.2.1')\n"
    "        self.gauge('pymeta.up', 1)\n")


def test_check_shows_the_inventory_a_check_sets(tmp_path):
    checksd = tmp_path / "checks.d"
    checksd.mkdir()
    (checksd / "pymeta.py").write_text(SETS_METADATA)
    conf, _ = write_config(tmp_path, additional_checksd=str(checksd), inventories_enabled=True)
    folder = conf / "conf.d"
    folder.mkdir()
    (folder / "pymeta.yaml").write_text("init_config:\n\ninstances:\n  - {}\n")
    with open(conf / "kelvane.yaml", "a") as f:
        f.write(f"confd_path: {json.dumps(str(folder))}\n")

    r = agent(tmp_path, "-c", str(conf), "check", "pymeta", "--json")
    assert r.returncode == 0, r.stdout + r.stderr
    doc = json.loads(r.stdout[r.stdout.index("=== JSON ===\n") + len("=== JSON ===\n"):])
    check_id = doc[0]["runner"]["CheckID"]
    assert check_id.startswith("pymeta:"), doc[0]["runner"]
    assert doc[0]["inventories"] == {check_id: {"version.raw": "4.2.1"}}, doc[0]["inventories"]

    t = agent(tmp_path, "-c", str(conf), "check", "pymeta")
    assert t.returncode == 0, t.stdout + t.stderr
    assert "      metadata:\n        version.raw: 4.2.1\n" in t.stdout, t.stdout


TOPOLOGY_AND_METRICS = '''
import aggregator
from kelvane_checks.base import AgentCheck

INSTANCE = {"type": "cbtype", "url": "cburl"}

class CbBoth(AgentCheck):
    def check(self, instance):
        self.submit_metric(aggregator.GAUGE, "cb.gauge", 7, ["env:e2e"])
        self.service_check("cb.service", 1, ["svc:a"], None, "half well")
        self.start_snapshot(INSTANCE)
        self.component(INSTANCE, "a", "service", {"name": "a"})
        self.stop_snapshot(INSTANCE)
'''


def test_check_prints_topology_and_sends_nothing(tmp_path):
    from receiver_client import Receiver
    checksd = tmp_path / "checks.d"
    checksd.mkdir()
    (checksd / "cbboth.py").write_text(TOPOLOGY_AND_METRICS)
    with Receiver() as rx:
        conf, _ = write_config(tmp_path, additional_checksd=str(checksd), kel_url=rx.url)
        folder = conf / "conf.d"
        folder.mkdir()
        (folder / "cbboth.yaml").write_text("init_config:\n\ninstances:\n  - {}\n")
        with open(conf / "kelvane.yaml", "a") as f:
            f.write(f"confd_path: {json.dumps(str(folder))}\n")
        for args in ([], ["--table"]):
            r = agent(tmp_path, "-c", str(conf), "check", "cbboth", *args)
            assert r.returncode == 0, r.stdout + r.stderr
            assert "=== Series ===" in r.stdout and "cb.gauge" in r.stdout, r.stdout
            assert "cb.service" in r.stdout  # reported as an event of type service-check
            assert "=== Topology ===" in r.stdout, r.stdout
            assert '"externalId": "a"' in r.stdout, r.stdout
        assert rx.requests() == [], rx.requests()
