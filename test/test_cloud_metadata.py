"""End-to-end tests of the cloud metadata clients against the loopback
stand-ins of test/cloud_standin.py: the host payload and host tags of an
EC2 and GCE host (session tokens, a revoked token, DescribeTags signed with
Signature Version 4), the detected provider in the inventories, the NTP
servers of the provider, the host name from GCE and Azure, and the
providers' diagnoses. Nothing is sent to a link-local address: every
service is reached through its `test_endpoints.*` setting.

The cases wait on the agent (its payloads, the NTP check) and on stand-ins
that answer slowly on purpose: they run side by side
(test/side_by_side.py), each with stand-ins of its own."""

import json
import os
import socket
import sys
from pathlib import Path

import pytest

sys.path.insert(0, str(Path(__file__).resolve().parent))

from cloud_standin import ACCESS_KEY, SECRET_KEY, CloudStandin  # noqa: E402
from test_agent import AGENT, API_KEY, Running, agent, env_for, free_port  # noqa: E402
from test_hostchecks import gauges, start_responder, write_confd  # noqa: E402
from test_metadata import Receiver, poll  # noqa: E402
from side_by_side import SideBySide  # noqa: E402

pytestmark = pytest.mark.skipif(not AGENT.exists(), reason=f"{AGENT} is not built")


side = SideBySide(workers=9)


def write_config(tmp_path, **settings):
    base = {
        "api_key": API_KEY,
        "log_file": str(tmp_path / "agent.log"),
        "run_path": str(tmp_path),
        "expvar_port": str(free_port()),
        "cmd_port": free_port(),
        "zepstatsd_port": free_port(socket.SOCK_DGRAM),
        "kel_url": "http://127.0.0.1:9",
    }
    base.update(settings)
    conf = tmp_path / "conf"
    conf.mkdir(exist_ok=True)
    (conf / "kelvane.yaml").write_text("".join(f"{k}: {json.dumps(v)}\n" for k, v in base.items()))
    return conf


def cloud_env(tmp_path, creds):
    env = env_for(tmp_path)
    for k in list(env):
        if k.startswith("AWS_"):
            del env[k]
    env["HOME"] = str(tmp_path)  # no shared credentials file of the machine
    if creds == "env":
        env["AWS_ACCESS_KEY_ID"] = ACCESS_KEY
        env["AWS_SECRET_ACCESS_KEY"] = SECRET_KEY
    return env


@pytest.mark.parametrize("creds", ["env", "role"])
@side.case
def test_ec2_and_gce_host_payload_tags_inventories_and_ntp(tmp_path, creds):
    responder, ntp_port = start_responder(tmp_path, "responder", "ok", 75)
    try:
        confd = tmp_path / "conf.d"
        write_confd(confd, {"ntp": [{"port": ntp_port, "timeout": 1, "min_collection_interval": 5}]})
        with CloudStandin(imds_mode="v2only", revoke_first_token_after=1) as cloud, Receiver() as rx:
            endpoints = cloud.endpoints("ec2_metadata", "ec2_api", "gce_metadata")
            endpoints["test_endpoints"]["ntp_hosts"] = ["127.0.0.1"]
            conf = write_config(tmp_path, hostname="e2e-host", kel_url=rx.url, cloud_provider_metadata=["aws", "gcp"],
                                ec2_prefer_imdsv2=True, collect_ec2_tags=True, confd_path=str(confd),
                                enable_metadata_collection=True, inventories_enabled=True,
                                inventories_min_interval=1, inventories_max_interval=5,
                                logs_enabled=True, logs_config={"logs_zr_url": f"127.0.0.1:{rx.port}",
                                                                "logs_no_ssl": True,
                                                                "run_path": str(tmp_path)},
                                **endpoints)
            env = cloud_env(tmp_path, creds)
            r = Running(tmp_path, conf, env=env)
            try:
                def host_payload():
                    for req in rx.requests(path="/intake/"):
                        try:
                            d = req.json()
                        except ValueError:
                            continue
                        if isinstance(d, dict) and "meta" in d:
                            return d
                    return None

                poll(lambda: host_payload() is not None, 30, "host payload")
                doc = host_payload()
                meta = doc["meta"]
                assert meta["instance-id"] == cloud.instance_id
                assert meta["ec2-hostname"] == "ip-10-0-0-1.ec2.internal"
                assert meta["host_aliases"] == ["web1.c.standin-proj.internal", "web1.standin-proj"]
                assert doc["network"]["network-id"] == "projects/42/networks/standin-net"
                assert doc["network"]["public-ipv4"] == "203.0.113.10"
                system = doc["host-tags"]["system"]
                assert {"Name:web-1", "env:prod", "kubernetes.io/cluster/prod:owned"} <= set(system), system
                gce = doc["host-tags"]["google cloud platform"]
                assert {"http-server", "zone:europe-west1-b", "instance-type:e2-medium", "project:standin-proj",
                        "role:frontend"} <= set(gce), gce
                assert not any(t.startswith("startup-script") for t in gce), gce

                # The first token was refused after one read: one more token, not one per read.
                assert 2 <= cloud.count("ec2_metadata", "/latest/api/token") <= 3
                assert cloud.good_signatures >= 1 and cloud.bad_signatures == 0

                def inventoried():
                    for req in rx.requests(path="/api/v1/metadata"):
                        if req.json()["agent_metadata"].get("cloud_provider") == "AWS":
                            return True
                    return False

                poll(inventoried, 30, 'inventories "cloud_provider": "AWS"')

                log = tmp_path / "agent.log"
                poll(lambda: 'Using NTP servers from AWS cloud provider: ["127.0.0.1"]' in log.read_text(), 30,
                     "NTP servers from the provider")
                poll(lambda: any(m == "ntp.offset" for m, _, _ in gauges(rx)), 60, "ntp.offset")
                assert abs([v for m, v, _ in gauges(rx) if m == "ntp.offset"][-1] - 75) < 1

                status = agent(tmp_path, "-c", str(conf), "status", "--json", env=env)
                assert status.returncode == 0, status.stderr
                tags = json.loads(status.stdout)["hostTags"]
                assert "env:prod" in tags and "zone:europe-west1-b" in tags, tags

                assert doc["logs"]["transport"] == "HTTP", doc["logs"]
                log_text = log.read_text()
                for secret in (SECRET_KEY, "role/secret+key", "role-session-token", "standin-token-"):
                    assert secret not in log_text, secret
                assert r.stop() == 0
            finally:
                r.kill()
    finally:
        responder.stop()


@side.case
def test_hostname_from_gce_then_azure_full_style(tmp_path):
    with CloudStandin() as cloud:
        conf = write_config(tmp_path, cloud_provider_metadata=["gcp"], **cloud.endpoints("gce_metadata"))
        r = agent(tmp_path, "-c", str(conf), "hostname")
        assert r.returncode == 0, r.stderr
        assert r.stdout.strip() == "web1.c.standin-proj.internal"
        assert cloud.count("gce_metadata", "/computeMetadata/v1/instance/hostname") >= 1

    (tmp_path / "az").mkdir()
    with CloudStandin() as cloud:
        conf = write_config(tmp_path / "az", cloud_provider_metadata=["azure"], azure_hostname_style="full",
                            **cloud.endpoints("azure_metadata"))
        r = agent(tmp_path, "-c", str(conf), "hostname")
        assert r.returncode == 0, r.stderr
        assert r.stdout.strip() == "web1.rg1.s1"


@side.case
def test_diagnose_runs_the_providers_in_name_order(tmp_path):
    with CloudStandin() as cloud:
        conf = write_config(tmp_path, cloud_provider_metadata=["aws", "gcp", "azure", "alibaba"], **cloud.endpoints(
            "ec2_metadata", "gce_metadata", "azure_metadata", "alibaba_metadata", "tencent_metadata"))
        r = agent(tmp_path, "-c", str(conf), "diagnose")
        assert r.returncode == 0, r.stderr
        # Its log goes where the configuration's log_file says.
        assert (tmp_path / "agent.log").stat().st_size > 0
        names = [line[len("=== Running "):-len(" diagnosis ===")] for line in r.stdout.splitlines()
                 if line.startswith("=== Running ")]
        assert names == sorted(names), names
        # The cloud providers' among the others (container runtimes, kubelet).
        names = [n for n in names if "Metadata" in n]
        assert names == ["Alibaba Metadata availability", "Azure Metadata availability",
                         "EC2 Metadata availability", "ECS Fargate Metadata availability",
                         "ECS Metadata availability", "ECS Metadata with tags availability",
                         "GCE Metadata availability", "Tencent Metadata availability"], names
        verdicts = {}
        current = None
        for line in r.stdout.splitlines():
            if line.startswith("=== Running "):
                current = line
            elif line.startswith("===> ") and current:
                verdicts[current] = line
        assert verdicts["=== Running Tencent Metadata availability diagnosis ==="] == "===> FAIL"
        assert "cloud provider is disabled by configuration" in r.stdout
        for n in ("Alibaba", "Azure", "GCE"):
            assert verdicts[f"=== Running {n} Metadata availability diagnosis ==="] == "===> PASS"


@pytest.mark.parametrize("fault", ["long", "500", "404", "slow"])
@side.case
def test_a_faulty_gce_hostname_is_not_used(tmp_path, fault):
    with CloudStandin() as cloud:
        cloud.fault("gce_metadata", "/computeMetadata/v1/instance/hostname", fault)
        conf = write_config(tmp_path, cloud_provider_metadata=["gcp"], gce_metadata_timeout=300,
                            **cloud.endpoints("gce_metadata"))
        r = agent(tmp_path, "-c", str(conf), "hostname")
        assert r.returncode == 0, r.stderr
        assert r.stdout.strip() not in ("", "web1.c.standin-proj.internal", "h" * 256), r.stdout
        assert cloud.count("gce_metadata", "/computeMetadata/v1/instance/hostname") >= 1
