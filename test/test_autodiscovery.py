"""End-to-end tests of autodiscovery in `agent run`: the checks of conf.d
(folders, defaults, templates, ignored auto_conf files, broken files) reach
the collector, the problems show on the expvar page, a configuration whose
secret cannot be resolved is dropped alone, and the agent stops promptly."""

import json
import signal
import time
import urllib.request

import pytest

from test_agent import AGENT, Running, env_for, write_config  # noqa: F401
from receiver_client import poll

OPENER = urllib.request.build_opener(urllib.request.ProxyHandler({}))

pytestmark = pytest.mark.skipif(not AGENT.exists(), reason=f"{AGENT} is not built")


def expvars(port):
    try:
        with OPENER.open(f"http://127.0.0.1:{port}/debug/vars", timeout=5) as resp:
            return json.loads(resp.read().decode())
    except OSError:
        return None


def make_confd(tmp_path):
    confd = tmp_path / "conf.d"
    files = {
        "barcheck.d/conf.yaml": "instances:\n- name: regular\n",
        "barcheck.d/conf.yaml.default": "instances:\n- name: default\n",
        "broken.yaml": "init_config:\n",
        "redisdb.d/auto_conf.yaml": 'ad_identifiers: [redis]\ninit_config:\ninstances:\n- host: "%%host%%"\n',
        "skipme.d/auto_conf.yaml": 'ad_identifiers: [skipme]\ninstances:\n- host: "%%host%%"\n',
        "secretcheck.yaml": 'instances:\n- password: "ENC[pw]"\n',
    }
    for rel, text in files.items():
        path = confd / rel
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_text(text)
    return confd


def failing_secret_command(tmp_path):
    cmd = tmp_path / "secrets.sh"
    cmd.write_text("#!/bin/sh\necho 'backend unavailable' >&2\nexit 3\n")
    cmd.chmod(0o700)
    return cmd


def test_confd_checks_errors_and_secrets(tmp_path):
    confd = make_confd(tmp_path)
    conf, settings = write_config(tmp_path, confd_path=str(confd), log_level="debug", ignore_autoconf=["skipme"],
                                  secret_backend_command=str(failing_secret_command(tmp_path)),
                                  autoconfig_from_environment=False)
    r = Running(tmp_path, conf)
    try:
        port = settings["expvar_port"]

        def loaded():
            doc = expvars(port)
            return doc if doc and "autoconfig" in doc and "CheckScheduler" in doc else None

        poll(lambda: loaded() is not None and "barcheck" in json.dumps(loaded()["CheckScheduler"]), 30,
             "autoconfig and CheckScheduler on the expvar page")
        doc = loaded()
        ac = doc["autoconfig"]
        assert ac["ConfigErrors"] == {"broken": "Configuration file contains no valid instances"}, ac
        assert ac["ResolveWarnings"] == {"redisdb": ["No service found with this AD identifier: redis",
                                                     "Can't resolve the template for redisdb at this moment."]}, ac
        assert "skipme" not in json.dumps(ac)
        loader_errors = doc["CheckScheduler"]["LoaderErrors"]
        assert "barcheck" in loader_errors, loader_errors
        assert "secretcheck" not in loader_errors, loader_errors

        r.wait_for_output("Ignoring default config file 'barcheck' because non-default config was found")
        r.wait_for_output("Dropping conf for 'secretcheck': error while decrypting secrets in an instance: ")
        r.wait_for_output("Skipping 'auto_conf.yaml' for integration 'skipme'")

        started = time.monotonic()
        assert r.stop(signal.SIGINT, timeout=10) == 0
        assert time.monotonic() - started < 10
    finally:
        r.kill()
