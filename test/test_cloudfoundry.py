"""End-to-end tests of a Cloud Foundry cell against the Garden stand-in of
test/garden_standin.py (a Unix socket): the Garden containers' handles are
tagged in the tagger, and the host payload's aliases hold the `bosh_id`."""

import re
import subprocess
import sys
from pathlib import Path

import pytest

sys.path.insert(0, str(Path(__file__).resolve().parent))

from garden_standin import GardenStandin  # noqa: E402
from test_agent import AGENT, Running, env_for, short_socket_path  # noqa: E402
from test_metadata import Receiver, poll, write_config  # noqa: E402

pytestmark = pytest.mark.skipif(not AGENT.exists(), reason=f"{AGENT} is not built")

ANSI = re.compile(r"\x1b\[[0-9;]*m")


def cli(conf, env, *args):
    res = subprocess.run([str(AGENT), "-n", "-c", str(conf), *args], capture_output=True, text=True, timeout=60,
                         env=env)
    return ANSI.sub("", res.stdout + res.stderr)


def test_garden_handles_tagged_and_bosh_id_alias(tmp_path):
    sock = short_socket_path("garden.sock")
    with GardenStandin(sock) as garden, Receiver() as rx:
        garden.set_containers({"h1": {"State": "active", "ExternalIP": "10.0.0.9",
                                      "MappedPorts": [{"HostPort": 61001, "ContainerPort": 8080}]},
                               "h2": {"State": "active"}})
        conf = write_config(tmp_path, rx, cloud_foundry=True, bosh_id="bosh-cell-7", enable_metadata_collection=True,
                            cloud_foundry_garden={"listen_network": "unix", "listen_address": str(sock)})
        env = env_for(tmp_path)
        env.pop("DOCKER_HOST", None)
        run = Running(tmp_path, conf, env=env)
        try:
            def entity(name):
                text = cli(conf, env, "tagger-list")
                for block in text.split("=== Entity ")[1:]:
                    head, _, rest = block.partition(" ===\n")
                    if head.strip() == name:
                        return rest
                return ""

            poll(lambda: "container_name:h1" in entity("container_id://h1"), 30, "the Garden handle's tags")
            block = entity("container_id://h1")
            assert "viz_instance_guid:h1" in block, block
            assert "cloudfoundry" in block, block
            assert "container_name:h2" in entity("container_id://h2")
            assert garden.count("/ping") >= 1 and garden.count("/containers") >= 1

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
            assert "bosh-cell-7" in host_payload()["meta"]["host_aliases"], host_payload()["meta"]
        finally:
            run.kill()
