"""End-to-end tests of the agent's metadata: the host payload posted to
"/intake/" at start (with host facts and host tags), the inventories
payload posted to "/api/v1/metadata", the bounds of `metadata_providers`
and the warning when metadata collection is off. The agent talks to the
local test receiver on loopback only."""

import json
import os
import socket
import subprocess
import sys
from pathlib import Path

import pytest

SOURCE = Path(os.environ.get("KELVANE_SOURCE", Path(__file__).resolve().parents[1]))
BIN = Path(os.environ.get("KELVANE_BIN", SOURCE / "build" / "bin"))
AGENT = BIN / "agent"
sys.path.insert(0, str(SOURCE / "tools"))
sys.path.insert(0, str(Path(__file__).resolve().parent))

from receiver_client import Receiver, poll  # noqa: E402
from test_agent import API_KEY, Running, env_for, free_port  # noqa: E402

pytestmark = pytest.mark.skipif(not AGENT.exists(), reason=f"{AGENT} is not built")


def write_config(tmp_path, rx, **settings):
    base = {
        "hostname": "barhost",
        "api_key": API_KEY,
        "log_file": str(tmp_path / "agent.log"),
        "log_level": "debug",
        "run_path": str(tmp_path),
        "expvar_port": str(free_port()),
        "cmd_port": free_port(),
        "zepstatsd_port": free_port(socket.SOCK_DGRAM),
        "kel_url": rx.url,
        "cloud_provider_metadata": [],
    }
    base.update(settings)
    conf = tmp_path / "conf"
    conf.mkdir(exist_ok=True)
    (conf / "kelvane.yaml").write_text("".join(f"{k}: {json.dumps(v)}\n" for k, v in base.items()))
    return conf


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


def meminfo_total_bytes():
    for line in Path("/proc/meminfo").read_text().splitlines():
        if line.startswith("MemTotal:"):
            return int(line.split()[1]) * 1024
    raise AssertionError("no MemTotal")


def test_host_payload_at_start_with_host_facts_and_tags(tmp_path, running):
    with Receiver() as rx:
        conf = write_config(tmp_path, rx, enable_metadata_collection=True, enable_vitalis=True,
                            tags=["team:a", "role:db", "team:a"], extra_tags=["role:db"], env="barenv")
        (conf / "install_info").write_text(
            "install_method:\n  tool: e2e\n  tool_version: e2e-1\n  installer_version: e2e-installer-2\n")
        r = running(conf)
        req = rx.wait_for_request(timeout=15, path="/intake/")
        body = req.body.decode()
        doc = req.json()
        keys = list(doc)
        assert keys[:4] == ["apiKey", "agentVersion", "uuid", "internalHostname"], keys
        assert keys[-1] == "vitalis", keys
        assert "\n" not in body and ": " not in body.split('"vitalis"')[0], "compact JSON expected"
        assert doc["apiKey"] == API_KEY
        assert doc["internalHostname"] == "barhost"
        assert doc["os"] == "linux"
        assert doc["meta"]["hostname"] == "barhost"
        system = doc["host-tags"]["system"]
        assert system == sorted(set(system)), system
        assert "env:barenv" in system and system.count("team:a") == 1 and system.count("role:db") == 1
        assert doc["resources"] == {"processes": None, "meta": None}
        assert doc["install-method"] == {"tool": "e2e", "tool_version": "e2e-1",
                                         "installer_version": "e2e-installer-2"}
        assert doc["systemStats"]["cpuCores"] > 0
        assert doc["systemStats"]["platform"] == "linux"
        assert doc["systemStats"]["winV"] == ["", ""]
        assert isinstance(doc["vitalis"], str)
        facts = json.loads(doc["vitalis"])
        assert int(facts["memory"]["total"]) == meminfo_total_bytes()
        assert facts["platform"]["kernel_release"] == os.uname().release
        assert int(facts["cpu"]["cpu_logical_processors"]) > 0
        assert r.stop() == 0


def test_host_payload_without_host_facts_and_install_info(tmp_path, running):
    with Receiver() as rx:
        conf = write_config(tmp_path, rx, enable_metadata_collection=True)
        r = running(conf)
        doc = rx.wait_for_request(timeout=15, path="/intake/").json()
        assert doc["vitalis"] == "null"
        assert doc["install-method"] == {"tool": None, "tool_version": "undefined", "installer_version": None}
        assert doc["host-tags"] == {"system": []}
        assert doc["network"] is None
        assert r.stop() == 0


@pytest.mark.parametrize("named_by", ["container_proc_root", "HOST_PROC"])
def test_either_root_alone_gives_the_payload_one_hosts_tree(tmp_path, running, named_by):
    """The host's tree as the agent's container mounts it, named by
    `container_proc_root` alone or by HOST_PROC alone: the payload's memory
    comes from the tree's proc, its OS and its "uuid" from the tree's etc
    (machine-id an absolute link, read inside the tree), never this
    machine's."""
    host = tmp_path / "host"
    (host / "proc").mkdir(parents=True)
    (host / "etc").mkdir()
    (host / "var" / "lib" / "dbus").mkdir(parents=True)
    (host / "proc" / "meminfo").write_text("MemTotal:       2048 kB\nMemFree:  1000 kB\nMemAvailable:   1500 kB\n")
    (host / "etc" / "os-release").write_text('PRETTY_NAME="Fixture OS 5"\nID=fixture\nVERSION_ID="5"\n')
    (host / "var" / "lib" / "dbus" / "machine-id").write_text("ABCDEF0123456789ABCDEF0123456789\n")
    (host / "etc" / "machine-id").symlink_to("/var/lib/dbus/machine-id")
    with Receiver() as rx:
        settings = {"container_proc_root": str(host / "proc")} if named_by == "container_proc_root" else {}
        conf = write_config(tmp_path, rx, enable_metadata_collection=True, enable_vitalis=True, **settings)
        extra = {"HOST_PROC": str(host / "proc")} if named_by == "HOST_PROC" else {}
        env = {k: v for k, v in env_for(tmp_path, **extra).items() if k != "HOST_PROC" or extra}
        r = running(conf, env=env)
        doc = rx.wait_for_request(timeout=15, path="/intake/").json()
        facts = json.loads(doc["vitalis"])
        assert doc["uuid"] == "abcdef01-2345-6789-abcd-ef0123456789", doc["uuid"]
        assert doc["systemStats"]["nixV"] == ["Fixture OS 5", "5"], doc["systemStats"]
        assert (facts["memory"]["total"], facts["platform"]["os"]) == (str(2048 * 1024), "Fixture OS 5"), facts
        assert r.stop() == 0


def test_the_users_proc_setting_beats_host_proc(tmp_path, running):
    """`container_proc_root: /proc` set by the user beside HOST_PROC naming
    another host's tree: the payload's facts are this machine's, never the
    tree's."""
    host = tmp_path / "host"
    (host / "proc").mkdir(parents=True)
    (host / "etc").mkdir()
    (host / "proc" / "meminfo").write_text("MemTotal:       2048 kB\nMemFree:  1000 kB\nMemAvailable:   1500 kB\n")
    (host / "etc" / "os-release").write_text('PRETTY_NAME="Fixture OS 5"\nID=fixture\nVERSION_ID="5"\n')
    with Receiver() as rx:
        conf = write_config(tmp_path, rx, enable_metadata_collection=True, enable_vitalis=True,
                            container_proc_root="/proc")
        r = running(conf, env=env_for(tmp_path, HOST_PROC=str(host / "proc")))
        doc = rx.wait_for_request(timeout=15, path="/intake/").json()
        facts = json.loads(doc["vitalis"])
        assert int(facts["memory"]["total"]) == meminfo_total_bytes(), facts["memory"]
        assert doc["systemStats"]["nixV"] != ["Fixture OS 5", "5"], doc["systemStats"]
        assert r.stop() == 0


def test_inventories_payload_with_masked_password(tmp_path, running):
    with Receiver() as rx:
        conf = write_config(tmp_path, rx, inventories_enabled=True, inventories_max_interval=5,
                            inventories_min_interval=1,
                            apm_config={"apm_kel_url": "http://user:s3cr3tpass@127.0.0.1:9/"})
        r = running(conf)
        req = rx.wait_for_request(timeout=30, path="/api/v1/metadata")
        doc = req.json()
        assert list(doc) == ["hostname", "timestamp", "check_metadata", "agent_metadata"]
        assert doc["hostname"] == "barhost"
        assert doc["timestamp"] > 0
        meta = doc["agent_metadata"]
        assert meta["flavor"] == "agent"
        assert "s3cr3tpass" not in meta["config_apm_zr_url"], meta["config_apm_zr_url"]
        assert "s3cr3tpass" not in req.body.decode()
        assert "127.0.0.1:9" in meta["config_apm_zr_url"]
        assert meta["hostname_source"] == "configuration"
        # Metadata collection is off: no host payload.
        assert not rx.requests(path="/intake/") or all("systemStats" not in q.body.decode()
                                                       for q in rx.requests(path="/intake/"))
        assert r.stop() == 0


def test_provider_interval_out_of_bounds_keeps_the_default(tmp_path, running):
    with Receiver() as rx:
        conf = write_config(tmp_path, rx, enable_metadata_collection=True,
                            metadata_providers=[{"name": "host", "interval": 299},
                                                {"name": "agent_checks", "interval": 0}])
        r = running(conf)
        rx.wait_for_request(timeout=15, path="/intake/")
        log = tmp_path / "agent.log"
        want = ("Ignoring collector 'host': interval 4m59s is outside of accepted values "
                "(min: 5m0s, max: 4h0m0s)")
        poll(lambda: want in log.read_text(), 15, want)
        poll(lambda: "Interval of metadata provider 'agent_checks' set to 0, skipping provider" in log.read_text(),
             15, "skipped provider")
        assert r.stop() == 0


def test_metadata_off_warns_and_sends_no_host_payload(tmp_path, running):
    with Receiver() as rx:
        conf = write_config(tmp_path, rx)
        r = running(conf)
        log = tmp_path / "agent.log"
        want = "Metadata collection disabled, only do that if another agent/zepstatsd is running on this host"
        poll(lambda: log.exists() and want in log.read_text(), 30, want)
        poll(lambda: "Metadata inventory collection disabled" in log.read_text(), 15, "inventories off")
        assert r.stop() == 0
        assert all("systemStats" not in q.body.decode() for q in rx.requests(path="/intake/"))


def test_deepsense_file_is_merged_at_start(tmp_path, running):
    with Receiver() as rx:
        conf = write_config(tmp_path, rx)
        ds = tmp_path / "ds"
        ds.mkdir()
        (ds / "deepsense.yaml").write_text("deepsense_config:\n  max_conns_per_message: 1001\n")
        r = running(conf, "--deepsensecfgpath", str(ds))
        log = tmp_path / "agent.log"
        want = "Overriding the configured connections count per message limit because it exceeds maximum"
        poll(lambda: log.exists() and want in log.read_text(), 30, want)
        assert r.stop() == 0
