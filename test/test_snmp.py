"""End-to-end tests of the "snmp" check: `agent run` polling snmpsim
recordings and a private snmpd on loopback addresses, reporting to the
local test receiver (series, service checks, "/api/v2/ndm" metadata).

The cases wait on the agent's check runs, discovery passes and flushes:
they run side by side (test/side_by_side.py), each with peers of its own
on ports of its own."""

import gzip
import json
import os
import signal
import subprocess
import sys
import time
import zlib
from pathlib import Path

import pytest

SOURCE = Path(os.environ.get("KELVANE_SOURCE", Path(__file__).resolve().parents[1]))
BIN = Path(os.environ.get("KELVANE_BIN", SOURCE / "build" / "bin"))
AGENT = BIN / "agent"
sys.path.insert(0, str(SOURCE / "tools"))
sys.path.insert(0, str(SOURCE / "test"))

from receiver_client import Receiver, poll, received_service_checks  # noqa: E402
from snmp_peers import SNMPD, SNMPSIMD, SnmpSim, Snmpd, free_udp_port, snmpget  # noqa: E402
from side_by_side import SideBySide  # noqa: E402
from ports import free_port  # noqa: E402
from programs import stop_program  # noqa: E402

API_KEY = "0123456789abcdef0123456789abcdef"

pytestmark = [pytest.mark.skipif(not AGENT.exists(), reason=f"{AGENT} is not built"),
              pytest.mark.skipif(not os.access(SNMPSIMD, os.X_OK), reason="snmpsim is not installed")]

BAR = """1.3.6.1.2.1.1.1.0|4|Bar router
1.3.6.1.2.1.1.2.0|6|1.3.6.1.4.1.99999.1.1
1.3.6.1.2.1.1.3.0|67|12345
1.3.6.1.2.1.1.5.0|4|bar-1
1.3.6.1.2.1.1.7.0|2|42
1.3.6.1.2.1.2.2.1.2.1|4|eth0 desc
1.3.6.1.2.1.2.2.1.6.1|4x|0a1b2c3d4e5f
1.3.6.1.2.1.2.2.1.7.1|2|1
1.3.6.1.2.1.2.2.1.8.1|2|1
1.3.6.1.2.1.31.1.1.1.1.1|4|eth0
1.3.6.1.2.1.31.1.1.1.6.1|70:numeric|rate=125000
1.3.6.1.2.1.31.1.1.1.15.1|66|1
1.3.6.1.2.1.31.1.1.1.18.1|4|uplink
"""

BASE_PROFILE = """metric_tags:
  - OID: 1.3.6.1.2.1.1.5.0
    symbol: sysName
    tag: snmp_host
"""

BAR_PROFILE = """extends:
  - _base.yaml
sysobjectid: 1.3.6.1.4.1.99999.*
device:
  vendor: barvendor
metrics:
  - symbols:
      - OID: 1.3.6.1.2.1.31.1.1.1.6
        name: ifHCInOctets
      - OID: 1.3.6.1.2.1.31.1.1.1.15
        name: ifHighSpeed
    metric_tags:
      - column:
          OID: 1.3.6.1.2.1.31.1.1.1.1
          name: ifName
        tag: interface
"""


class Child:
    def __init__(self, args, out_path, **kw):
        self.out_path = out_path
        self.out = open(out_path, "w")
        self.proc = subprocess.Popen(args, stdout=self.out, stderr=subprocess.STDOUT, **kw)

    def output(self):
        return self.out_path.read_text(errors="replace")

    def stop(self):
        try:
            stop_program(self.proc, signal.SIGTERM, 30)
        finally:
            self.out.close()
        return self.proc.returncode


def free_tcp_port():
    return free_port()


def write_confd(tmp_path, instances, init_config=None):
    confd = tmp_path / "conf.d"
    profiles = confd / "snmp.d" / "profiles"
    profiles.mkdir(parents=True, exist_ok=True)
    (profiles / "_base.yaml").write_text(BASE_PROFILE)
    (profiles / "bar-router.yaml").write_text(BAR_PROFILE)
    (confd / "snmp.d" / "conf.yaml").write_text(json.dumps({"init_config": init_config, "instances": instances}))
    return confd


def start_agent(tmp_path, rx, confd, extra=None, name="agent"):
    settings = {"hostname": "e2e-host", "api_key": API_KEY, "log_file": str(tmp_path / f"{name}.log"),
                "log_level": "debug", "run_path": str(tmp_path / "run"), "expvar_port": str(free_tcp_port()),
                "cmd_port": free_tcp_port(), "zepstatsd_port": free_udp_port(), "kel_url": rx.url,
                "confd_path": str(confd), "enable_payloads.service_checks": True, "cloud_provider_metadata": [],
                "network_devices": {"metadata": {"logs_zr_url": f"127.0.0.1:{rx.port}", "logs_no_ssl": True,
                                                 "batch_wait": 1}}}
    settings.update(extra or {})
    conf = tmp_path / f"{name}-conf"
    conf.mkdir(exist_ok=True)
    (conf / "kelvane.yaml").write_text("".join(f"{k}: {json.dumps(v)}\n" for k, v in settings.items()))
    env = {k: v for k, v in os.environ.items() if not k.startswith("KEL_")}
    env["KELVANE_SERVICE_ROOT"] = str(tmp_path / "services")
    return Child([str(AGENT), "-c", str(conf), "run"], tmp_path / f"{name}.out", env=env), conf


def series(rx):
    out = []
    for req in rx.requests(path="/api/v1/series"):
        for s in req.json()["series"]:
            tags = list(s.get("tags") or [])
            if s.get("device"):
                tags.append("device:" + s["device"])
            for _, v in s["points"]:
                out.append((s["metric"], v, tags))
    return out


def points(rx, metric, *tags):
    return [(v, t) for m, v, t in series(rx) if m == metric and all(x in t for x in tags)]


def ndm_payloads(rx):
    out = []
    for req in rx.requests(path="/api/v2/ndm"):
        body = req.json()
        out.extend(body if isinstance(body, list) else [body])
    return out


def can_checks(rx, *tags):
    return [c for c in received_service_checks(rx)
            if c.get("check") == "snmp.can_check" and all(t in (c.get("tags") or []) for t in tags)]


side = SideBySide(workers=4)


@side.case
def test_device_mode_reports_metrics_service_check_and_metadata(tmp_path):
    port = free_udp_port("127.0.0.2")
    sim = SnmpSim({"public": BAR}, [("127.0.0.2", port)]).start()
    try:
        device_mode_reports_metrics_service_check_and_metadata(tmp_path, port)
    finally:
        sim.stop()


def device_mode_reports_metrics_service_check_and_metadata(tmp_path, port):
    confd = write_confd(tmp_path, [{"ip_address": "127.0.0.2", "port": port, "community_string": "public",
                                    "min_collection_interval": 5, "tags": ["team:net"]}])
    with Receiver() as rx:
        agent, _ = start_agent(tmp_path, rx, confd)
        try:
            want = ("interface:eth0", "snmp_profile:bar-router", "device_vendor:barvendor", "snmp_device:127.0.0.2")
            poll(lambda: points(rx, "snmp.ifHCInOctets", *want) and points(rx, "snmp.ifBandwidthInUsage.rate", *want),
                 90, "interface rates")
            poll(lambda: can_checks(rx, "snmp_device:127.0.0.2"), 60, "snmp.can_check")
            rates = [v for v, _ in points(rx, "snmp.ifHCInOctets", *want)]
            assert any(abs(v - 125000) < 12500 for v in rates), rates
            usage = [v for v, _ in points(rx, "snmp.ifBandwidthInUsage.rate", *want)]
            assert any(abs(v - 100) < 10 for v in usage), usage
            assert points(rx, "snmp.ifHCInOctets", "team:net", "snmp_host:bar-1")
            check = can_checks(rx, "snmp_device:127.0.0.2")[-1]
            assert check["status"] == 0, check
            assert points(rx, "snmp.devices_monitored", "loader:core", "snmp_device:127.0.0.2")

            def device_payload():
                for p in ndm_payloads(rx):
                    for d in p.get("devices") or []:
                        if d["ip_address"] == "127.0.0.2":
                            return p, d
                return None

            payload, device = poll(device_payload, 60, "device metadata")
            assert device["name"] == "bar-1" and device["profile"] == "bar-router", device
            assert device["vendor"] == "barvendor" and device["status"] == 1, device
            assert device["sys_object_id"] == "1.3.6.1.4.1.99999.1.1"
            assert "team:net" in device["tags"]
            assert payload["namespace"] == "default"
            eth0 = [i for i in payload.get("interfaces") or [] if i["name"] == "eth0"]
            assert eth0 and eth0[0]["mac_address"] == "0x0a1b2c3d4e5f", payload
            assert eth0[0]["id_tags"] == ["interface:eth0"] and eth0[0]["alias"] == "uplink"
        finally:
            agent.stop()
        log = (tmp_path / "agent.log").read_text(errors="replace")
        assert "public" not in [w.strip("`'\",") for w in log.split()], "the community reached the log"


V3_USERS = [{"user": "shauser", "auth_key": "shaauthpass", "auth_proto": "SHA", "priv_key": "aes256cpass",
             "priv_proto": "AES256"},
            {"user": "md5user", "auth_key": "md5authpass", "auth_proto": "MD5", "priv_key": "despassword",
             "priv_proto": "DES"}]


@side.case
def test_v3_auth_priv_against_snmpd_and_snmpsim(tmp_path):
    if not os.access(SNMPD, os.X_OK):
        pytest.skip("snmpd is not installed")
    sim_port = free_udp_port("127.0.0.3")
    sim = SnmpSim({"public": BAR}, [("127.0.0.3", sim_port)], v3_users=V3_USERS).start()
    snmpd_port = free_udp_port("127.0.0.1")
    snmpd = Snmpd("127.0.0.1", snmpd_port, "createUser u256 SHA-256 authpass256 AES privpass256\nrouser u256 priv\n")
    try:
        snmpd.start(str(tmp_path / "snmpd"))
        expected = {}
        for key, host, port, args in [
                ("snmpd", "127.0.0.1", snmpd_port,
                 ("-v3", "-l", "authPriv", "-u", "u256", "-a", "SHA-256", "-A", "authpass256", "-x", "AES",
                  "-X", "privpass256")),
                ("sha", "127.0.0.3", sim_port,
                 ("-v3", "-l", "authPriv", "-u", "shauser", "-a", "SHA", "-A", "shaauthpass", "-x", "AES256C",
                  "-X", "aes256cpass", "-n", "public")),
                ("md5", "127.0.0.3", sim_port,
                 ("-v3", "-l", "authPriv", "-u", "md5user", "-a", "MD5", "-A", "md5authpass", "-x", "DES",
                  "-X", "despassword", "-n", "public"))]:
            rc, out = snmpget(host, port, ["1.3.6.1.2.1.1.7.0"], args, timeout=2, retries=1)
            assert rc == 0, (key, out)
            expected[key] = float(out.split(":")[-1])
        metrics = [{"symbol": {"OID": "1.3.6.1.2.1.1.7.0", "name": "sysServices"}}]
        common = {"min_collection_interval": 5, "metrics": metrics, "collect_device_metadata": False, "timeout": 1,
                  "retries": 0}
        instances = [
            {**common, "ip_address": "127.0.0.1", "port": snmpd_port, "user": "u256", "authProtocol": "sha256",
             "authKey": "authpass256", "privProtocol": "aes", "privKey": "privpass256", "tags": ["peer:snmpd"]},
            {**common, "ip_address": "127.0.0.3", "port": sim_port, "user": "shauser", "authProtocol": "sha",
             "authKey": "shaauthpass", "privProtocol": "aes256c", "privKey": "aes256cpass", "context_name": "public",
             "tags": ["peer:sha"]},
            {**common, "ip_address": "127.0.0.3", "port": sim_port, "user": "md5user", "authProtocol": "MD5",
             "authKey": "md5authpass", "privProtocol": "des", "privKey": "despassword", "context_name": "public",
             "tags": ["peer:md5"]},
            {**common, "ip_address": "127.0.0.3", "port": sim_port, "user": "shauser", "authProtocol": "sha",
             "authKey": "wrongauthkey", "privProtocol": "aes256c", "privKey": "aes256cpass",
             "context_name": "public", "tags": ["peer:wrong"]},
        ]
        confd = write_confd(tmp_path, instances)
        with Receiver() as rx:
            agent, _ = start_agent(tmp_path, rx, confd)
            try:
                def values():
                    got = {}
                    for m, v, t in series(rx):
                        if m == "snmp.sysServices":
                            for p in ("snmpd", "sha", "md5"):
                                if f"peer:{p}" in t:
                                    got[p] = v
                    return got if len(got) == 3 else None

                got = poll(values, 90, "sysServices of the three v3 peers")
                assert got == expected, (got, expected)
                wrong = poll(lambda: [c for c in received_service_checks(rx) if c.get("check") == "snmp.can_check"
                                      and "peer:wrong" in (c.get("tags") or [])] or
                             [c for c in received_service_checks(rx) if c.get("check") == "snmp.can_check"
                              and c.get("status") == 2], 60, "the wrong key's service check")
                assert all(c["status"] == 2 for c in wrong), wrong
                ok = [c for c in received_service_checks(rx) if c.get("check") == "snmp.can_check"
                      and c.get("status") == 0]
                assert {"snmp_device:127.0.0.1", "snmp_device:127.0.0.3"} <= {t for c in ok for t in c["tags"]}
                assert not [v for m, v, t in series(rx) if m == "snmp.sysServices" and "peer:wrong" in t]
            finally:
                agent.stop()
            log = (tmp_path / "agent.log").read_text(errors="replace")
            for secret in ("authpass256", "privpass256", "shaauthpass", "aes256cpass", "wrongauthkey"):
                assert secret not in log, secret
    finally:
        snmpd.stop()
        sim.stop()


def counts(rx):
    return [v for v, _ in points(rx, "snmp.discovered_devices_count", "autodiscovery_subnet:127.0.0.0/29")]


def cached_devices(tmp_path):
    folder = tmp_path / "run" / "snmp"
    files = list(folder.iterdir()) if folder.exists() else []
    return sorted(json.loads(files[0].read_text())) if len(files) == 1 and files[0].read_text() else None


@side.case
def test_network_mode_discovers_drops_and_restarts_from_the_cache(tmp_path):
    port = free_udp_port("127.0.0.2")
    sims = {ip: SnmpSim({"public": BAR}, [(ip, port)]).start() for ip in ("127.0.0.2", "127.0.0.5")}
    try:
        instance = {"network_address": "127.0.0.0/29", "port": port, "community_string": "public",
                    "discovery_interval": 1, "discovery_workers": 8, "workers": 2, "timeout": 1, "retries": 1,
                    "min_collection_interval": 5}
        confd = write_confd(tmp_path, [instance])
        with Receiver() as rx:
            agent, _ = start_agent(tmp_path, rx, confd)
            try:
                poll(lambda: 2 in counts(rx), 90, "two discovered devices")
                for ip in ("127.0.0.2", "127.0.0.5"):
                    poll(lambda: points(rx, "snmp.ifHCInOctets", f"snmp_device:{ip}", "interface:eth0",
                                        "autodiscovery_subnet:127.0.0.0/29", "snmp_profile:bar-router"), 60, ip)
                assert cached_devices(tmp_path) == ["127.0.0.2", "127.0.0.5"]
                # A stopped device leaves after three failed probes, and the cache follows.
                sims.pop("127.0.0.5").stop()
                poll(lambda: cached_devices(tmp_path) == ["127.0.0.2"], 60, "the cache without 127.0.0.5")
                mark = len(counts(rx))
                poll(lambda: 1 in counts(rx)[mark:], 60, "one discovered device")
            finally:
                agent.stop()
        # A restart polls the cached device at once: the slow first pass
        # (one worker, 4 s per silent address) reaches 127.0.0.2 only after
        # its first runs.
        slow = {**instance, "discovery_workers": 1, "timeout": 1, "retries": 3, "discovery_interval": 3600}
        write_confd(tmp_path, [slow])
        with Receiver() as rx:
            agent, _ = start_agent(tmp_path, rx, confd, name="agent2")
            try:
                poll(lambda: counts(rx), 60, "the first count after the restart")
                assert counts(rx)[0] == 1, counts(rx)
            finally:
                agent.stop()
    finally:
        for s in sims.values():
            s.stop()


@side.case
def test_listener_offers_devices_to_snmp_templates(tmp_path):
    port = free_udp_port("127.0.0.2")
    sims = [SnmpSim({"public": BAR}, [(ip, port)]).start() for ip in ("127.0.0.2", "127.0.0.5")]
    try:
        confd = write_confd(tmp_path, [])
        (confd / "snmp.d" / "conf.yaml").unlink()
        (confd / "snmp.d" / "auto_conf.yaml").write_text(
            "ad_identifiers:\n  - snmp\ninit_config:\ninstances:\n"
            "  - ip_address: '%%host%%'\n    port: '%%port%%'\n    community_string: '%%extra_community%%'\n"
            "    min_collection_interval: 5\n    tags: ['via:listener']\n")
        listener = {"workers": 8, "discovery_interval": 5,
                    "configs": [{"network_address": "127.0.0.0/29", "port": port, "community_string": "public",
                                 "timeout": 1, "retries": 1}]}
        with Receiver() as rx:
            agent, conf = start_agent(tmp_path, rx, confd, extra={"listeners": [{"name": "snmp"}],
                                                                  "snmp_listener": listener})
            try:
                def configured():
                    r = subprocess.run([str(AGENT), "-n", "-c", str(conf), "configcheck"], capture_output=True,
                                       text=True, timeout=60)
                    out = r.stdout + r.stderr
                    return out if out.count("127.0.0.2") and out.count("127.0.0.5") else None

                out = poll(configured, 90, "two snmp instances in configcheck")
                assert "community_string: public" not in out, out
                assert out.count("=== snmp check ===") >= 2, out
                for ip in ("127.0.0.2", "127.0.0.5"):
                    poll(lambda: points(rx, "snmp.ifHCInOctets", f"snmp_device:{ip}", "via:listener"), 90, ip)
                cache = list((tmp_path / "run" / "snmp").iterdir())
                assert len(cache) == 1 and sorted(json.loads(cache[0].read_text())) == ["127.0.0.2", "127.0.0.5"]
            finally:
                agent.stop()
    finally:
        for s in sims:
            s.stop()
