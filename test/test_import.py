"""End to end: `agent import OLD NEW` over a previous major version's
folder, read back with Python's configparser and yaml as other tools would."""

import configparser
import os
import stat
import subprocess

import yaml

from test_agent import AGENT, env_for

LEGACY = """[DEFAULT]
base = app.example.org

[Main]
kel_url = https://%(base)s,https://eu.example.org
api_key = key-one, key-two
proxy_host = proxy.local
proxy_port = 3128
proxy_user = me
proxy_password = p@ss:w0rd
tags = role:db, env:prod
histogram_percentiles = 0.95, 0.999, 2
hostname = oldhost
log_level = warn

[trace.api]
api_key = trace-key
[trace.sampler]
extra_sample_rate = 0.5
[trace.receiver]
receiver_port = 8126
"""


def old_folder(root):
    old = root / "old"
    (old / "conf.d" / "auto_conf").mkdir(parents=True)
    (old / "kelvane.conf").write_text(LEGACY)
    (old / "conf.d" / "disk.yaml").write_text(
        "init_config:\n  min_collection_interval: 30\ninstances:\n  - use_mount: true\n  - all_partitions: false\n")
    (old / "conf.d" / "disk.YAML").write_text("instances: [{}]\n")
    (old / "conf.d" / "auto_conf" / "redis.yaml").write_text(
        "docker_images:\n  - redis\ninit_config:\ninstances:\n  - host: '%%host%%'\ndocker_images:\n  - redis:7\n")
    return old


def new_folder(root, secrets):
    new = root / "new"
    new.mkdir()
    # The backend must be reachable by its owner only: a wrapper around this
    # agent's secret-helper.
    backend = root / "secret-backend"
    backend.write_text(f"#!/bin/sh\nexec {AGENT} secret-helper read {secrets}\n")
    backend.chmod(0o700)
    (new / "kelvane.yaml").write_text(
        f"api_key: ENC[api_key]\n"
        f"fleetward:\n  auth_token: ENC[fw]\n"
        f"secret_backend_command: {backend}\n"
        f"cloud_provider_metadata: []\n")
    return new


def run(*args, env):
    return subprocess.run([str(AGENT), "-n", "import", *args], capture_output=True, text=True, timeout=60, env=env)


def test_import_converts_and_keeps_secret_handles(tmp_path):
    secrets = tmp_path / "secrets"
    secrets.mkdir(mode=0o700)
    (secrets / "api_key").write_text("resolved-key")
    (secrets / "fw").write_text("fleet-secret-value")
    old, new = old_folder(tmp_path), new_folder(tmp_path, secrets)
    env = env_for(tmp_path)
    before = (new / "kelvane.yaml").read_text()

    refused = run(str(old), str(new), env=env)
    assert refused.returncode != 0
    assert "seems to contain a valid configuration, run the command again with --force or -f" in refused.stdout + refused.stderr
    assert (new / "kelvane.yaml").read_text() == before
    assert not (new / "conf.d").exists()

    done = run(str(old), str(new), "-f", env=env)
    assert done.returncode == 0, done.stdout + done.stderr
    assert "Success: imported the contents of" in done.stdout
    assert "warning: ignoring invalid histogram percentile 2" in done.stdout

    written = (new / "kelvane.yaml").read_text()
    cfg = yaml.safe_load(written)
    assert cfg["kel_url"] == "https://app.example.org"
    assert cfg["api_key"] == "key-one"
    assert cfg["additional_endpoints"] == {"https://eu.example.org": ["key-two"]}
    assert cfg["fleetward"]["auth_token"] == "ENC[fw]"
    assert "fleet-secret-value" not in written and "resolved-key" not in written
    assert cfg["tags"] == ["role:db", "env:prod"]
    assert cfg["histogram_percentiles"] == ["0.95", "1.00"]
    assert cfg["hostname"] == "oldhost" and cfg["hostname_fqdn"] is True
    assert cfg["apm_config"]["api_key"] == "trace-key"
    from urllib.parse import urlsplit, unquote
    proxy = urlsplit(cfg["proxy"]["https"])
    assert (proxy.hostname, proxy.port) == ("proxy.local", 3128)
    assert (unquote(proxy.username), unquote(proxy.password)) == ("me", "p@ss:w0rd")
    assert cfg["proxy"]["http"] == cfg["proxy"]["https"]
    assert stat.S_IMODE(os.stat(new / "kelvane.yaml").st_mode) == 0o640
    assert (new / "kelvane.yaml.bak").read_text() == before

    spanhub = configparser.ConfigParser()
    spanhub.read(new / "spanhub.conf")
    assert spanhub.sections() == ["trace.sampler", "trace.receiver"]
    assert spanhub["trace.receiver"]["receiver_port"] == "8126"

    disk = yaml.safe_load((new / "conf.d" / "disk.d" / "conf.yaml").read_text())
    assert "min_collection_interval" not in (disk.get("init_config") or {})
    assert [i["min_collection_interval"] for i in disk["instances"]] == [30, 30]
    assert sorted(p.name for p in (new / "conf.d").iterdir()) == ["disk.d", "redis.d"]
    redis = (new / "conf.d" / "redis.d" / "auto_conf.yaml").read_text()
    assert redis.count("ad_identifiers:") == 1 and "docker_images" not in redis
    assert yaml.safe_load(redis)["ad_identifiers"] == ["redis:7"]

    # A second run without -f stops at the first existing check file.
    again = run(str(old), str(new), env=env)
    assert again.returncode != 0


def test_import_needs_two_folders_and_a_main_section(tmp_path):
    env = env_for(tmp_path)
    one = run(str(tmp_path), env=env)
    assert one.returncode != 0
    assert "please provide all the required arguments" in one.stdout + one.stderr
    old = tmp_path / "old"
    old.mkdir()
    (old / "kelvane.conf").write_text("[Other]\na = 1\n")
    (tmp_path / "new").mkdir()
    bad = run(str(old), str(tmp_path / "new"), env=env)
    assert bad.returncode != 0
    assert "unable to read data from" in bad.stdout + bad.stderr
    assert not (tmp_path / "new" / "kelvane.yaml").exists()
