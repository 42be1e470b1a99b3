"""End to end: `agent run` with the etcd, ZooKeeper and Consul config
providers polling real etcd and ZooKeeper servers started here (loopback,
own data folders) and the Consul KV stand-in: templates listed, edits
followed, outages survived."""

import json
import os
import re
import shutil
import signal
import socket
import subprocess
import sys
import time
import urllib.request
from pathlib import Path

import pytest

sys.path.insert(0, str(Path(__file__).resolve().parent))

from consul_kv_standin import ConsulKV  # noqa: E402
from test_agent import AGENT, Running, agent, env_for, write_config  # noqa: E402
from test_metadata import poll  # noqa: E402
from ports import free_port  # noqa: E402,F401
from programs import stop_program  # noqa: E402

ZK_CLASSPATH = "/usr/share/java/zookeeper.jar:/usr/share/java/zookeeper-jute.jar"
pytestmark = [
    pytest.mark.skipif(not AGENT.exists(), reason=f"{AGENT} is not built"),
    pytest.mark.skipif(shutil.which("etcd") is None, reason="etcd-server is not installed"),
    pytest.mark.skipif(not os.path.exists("/usr/share/java/zookeeper.jar"), reason="zookeeper is not installed"),
]
ANSI = re.compile(r"\x1b\[[0-9;]*m")
def template(store):
    # Each store's template differs: equal templates would be one config.
    return {"check_names": '["kvredis"]', "init_configs": "[{}]",
            "instances": f'[{{"host": "%%host%%", "port": 6379, "store": "{store}"}}]'}


def wait_port(port, what, timeout=30):
    def up():
        try:
            socket.create_connection(("127.0.0.1", port), timeout=0.5).close()
            return True
        except OSError:
            return False
    poll(up, timeout, what)


class Etcd:
    def __init__(self, root):
        self.data = root / "etcd"
        self.port, self.peer = free_port(), free_port()
        self.url = f"http://127.0.0.1:{self.port}"
        self.proc = None

    def start(self):
        self.proc = subprocess.Popen(
            ["etcd", "--enable-v2=true", "--name", "kv", "--data-dir", str(self.data),
             "--listen-client-urls", self.url, "--advertise-client-urls", self.url,
             "--listen-peer-urls", f"http://127.0.0.1:{self.peer}",
             "--initial-advertise-peer-urls", f"http://127.0.0.1:{self.peer}",
             "--initial-cluster", f"kv=http://127.0.0.1:{self.peer}"],
            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        wait_port(self.port, "etcd")
        poll(lambda: self._ok("/v2/keys/"), 30, "etcd's v2 keys")

    def _ok(self, path):
        try:
            return urllib.request.urlopen(self.url + path, timeout=2).status == 200
        except Exception:
            return False

    def put(self, key, value):
        req = urllib.request.Request(f"{self.url}/v2/keys{key}", method="PUT",
                                     data=("value=" + urllib.request.quote(value)).encode(),
                                     headers={"Content-Type": "application/x-www-form-urlencoded"})
        urllib.request.urlopen(req, timeout=5).read()

    def delete(self, key):
        urllib.request.urlopen(urllib.request.Request(f"{self.url}/v2/keys{key}", method="DELETE"), timeout=5).read()

    def stop(self):
        if self.proc:
            stop_program(self.proc, signal.SIGTERM, 30)


class ZooKeeper:
    def __init__(self, root):
        self.dir = root / "zk"
        self.dir.mkdir()
        self.port = free_port()
        (self.dir / "zoo.cfg").write_text(
            f"tickTime=500\ndataDir={self.dir / 'data'}\nclientPort={self.port}\nclientPortAddress=127.0.0.1\n"
            "admin.enableServer=false\nmaxSessionTimeout=60000\nminSessionTimeout=1000\n")
        self.start()
        from kazoo.client import KazooClient
        self.client = KazooClient(hosts=f"127.0.0.1:{self.port}")
        self.client.start(timeout=30)

    def put(self, path, value):
        self.client.ensure_path(path)
        self.client.set(path, value.encode())

    def start(self):
        self.proc = subprocess.Popen(
            ["java", "-Xmx128m", "-cp", f"{ZK_CLASSPATH}:/usr/share/java/slf4j-api.jar",
             "org.apache.zookeeper.server.ZooKeeperServerMain", str(self.dir / "zoo.cfg")],
            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        wait_port(self.port, "zookeeper", timeout=60)

    def pause(self):
        stop_program(self.proc, signal.SIGTERM, 30, "zookeeper")

    def stop(self):
        self.client.stop()
        stop_program(self.proc, signal.SIGTERM, 30, "zookeeper")


def api_sources(conf):
    """The sources of the templates in the running agent's configuration check."""
    from test_api import curl
    port = yaml_port(conf)
    token_file = conf / "auth_token"
    if not token_file.exists():
        return set()
    code, _, body = curl(port, "/agent/config-check", token=token_file.read_text().strip())
    if code != 200:
        return set()
    answer = json.loads(body)
    return {c.get("source") for configs in (answer.get("unresolved") or {}).values() for c in configs} | \
        {c.get("source") for c in answer.get("configs") or []}


def yaml_port(conf):
    import yaml
    return yaml.safe_load((conf / "kelvane.yaml").read_text())["cmd_port"]


def configcheck(tmp_path, conf, env):
    r = agent(tmp_path, "-n", "-c", str(conf), "configcheck", "-v", env=env)
    return ANSI.sub("", r.stdout + r.stderr)


def test_templates_from_three_stores(tmp_path):
    etcd = Etcd(tmp_path)
    etcd.start()
    zk = ZooKeeper(tmp_path)
    try:
        with ConsulKV(token="consul-acl") as consul:
            for field, value in template("etcd").items():
                etcd.put(f"/zephrel/check_configs/kvredis/{field}", value)
            for field, value in template("zookeeper").items():
                zk.put(f"/zephrel/check_configs/kvredis/{field}", value)
            for field, value in template("consul").items():
                consul.put(f"zephrel/check_configs/kvredis/{field}", value)
            etcd.put("/zephrel/check_configs/broken/check_names", "")
            etcd.put("/zephrel/check_configs/broken/init_configs", "[{}]")
            etcd.put("/zephrel/check_configs/broken/instances", "[{}]")
            providers = [
                {"name": "etcd", "template_url": etcd.url, "template_dir": "/zephrel/check_configs",
                 "polling": True, "poll_interval": "1s"},
                {"name": "consul", "template_url": consul.url, "template_dir": "/zephrel/check_configs",
                 "token": "consul-acl", "polling": True, "poll_interval": "1s"},
                {"name": "zookeeper", "template_url": f"127.0.0.1:{zk.port}",
                 "template_dir": "/zephrel/check_configs", "polling": True, "poll_interval": "1s"},
            ]
            conf, _ = write_config(tmp_path, config_providers=providers, log_level="debug")
            env = env_for(tmp_path)
            run = Running(tmp_path, conf, env=env)
            log = tmp_path / "agent.log"
            try:
                sources = {"etcd:kvredis", "consul:kvredis", "zookeeper:/zephrel/check_configs/kvredis"}
                poll(lambda: sources <= api_sources(conf), 30, "the three templates in the configuration check")
                out = configcheck(tmp_path, conf, env)
                assert "Auto-discovery IDs: kvredis" in out, out
                assert "Auto-discovery IDs: /zephrel/check_configs/kvredis" in out, out
                poll(lambda: "Failed to retrieve check names at /zephrel/check_configs/broken/check_names. Error: "
                     "check_names is empty" in log.read_text(errors="replace"), 10, "the empty check_names line")

                # Edits are followed.
                def edited(store):
                    return f'[{{"host": "%%host%%", "port": 7001, "store": "{store}"}}]'
                etcd.put("/zephrel/check_configs/kvredis/instances", edited("etcd"))
                consul.put("zephrel/check_configs/kvredis/instances", edited("consul"))
                zk.put("/zephrel/check_configs/kvredis/instances", edited("zookeeper"))
                poll(lambda: configcheck(tmp_path, conf, env).count("7001") >= 3, 10, "the edited instances")
                assert "6379" not in configcheck(tmp_path, conf, env)

                # An etcd outage keeps its template; a change after the restart is collected.
                etcd.stop()
                poll(lambda: log.read_text(errors="replace").count(
                    "Unable to collect configurations from provider etcd") >= 3, 30, "three failed etcd polls")
                assert "etcd:kvredis" in api_sources(conf)
                etcd.start()
                etcd.put("/zephrel/check_configs/kvredis/instances", '[{"host": "%%host%%", "port": 7002}]')
                poll(lambda: "7002" in configcheck(tmp_path, conf, env), 10, "the change after etcd's restart")

                # The same for a Consul outage and a ZooKeeper one.
                consul.down = True
                poll(lambda: log.read_text(errors="replace").count(
                    "Unable to collect configurations from provider consul") >= 3, 30, "three failed consul polls")
                assert "consul:kvredis" in api_sources(conf)
                consul.down = False
                consul.put("zephrel/check_configs/kvredis/instances",
                           '[{"host": "%%host%%", "port": 7003, "store": "consul"}]')
                poll(lambda: "7003" in configcheck(tmp_path, conf, env), 10, "the change after consul's return")
                zk.pause()
                poll(lambda: log.read_text(errors="replace").count(
                    "Unable to collect configurations from provider zookeeper") >= 3, 30,
                     "three failed zookeeper polls")
                assert "zookeeper:/zephrel/check_configs/kvredis" in api_sources(conf)
                zk.start()
                poll(lambda: zk.client.connected, 30, "the test's client back on zookeeper")
                zk.put("/zephrel/check_configs/kvredis/instances",
                       '[{"host": "%%host%%", "port": 7004, "store": "zookeeper"}]')
                poll(lambda: "7004" in configcheck(tmp_path, conf, env), 30, "the change after zookeeper's restart")
                # Edits replace a template (one new, one removed); an outage never withdraws one.
                withdrawn = [l for l in log.read_text(errors="replace").splitlines()
                             if "provider: collected 0 new configurations" in l]
                assert not withdrawn, withdrawn

                # A key deleted inside the folder withdraws the template.
                etcd.delete("/zephrel/check_configs/kvredis/instances")
                poll(lambda: "etcd:kvredis" not in api_sources(conf), 10, "the etcd template withdrawn")
                assert "consul:kvredis" in api_sources(conf)
                assert "consul-acl" not in log.read_text(errors="replace")
            finally:
                assert run.stop() == 0
    finally:
        etcd.stop()
        zk.stop()
