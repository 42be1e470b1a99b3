"""End-to-end tests of JMX checks: `agent run` starting the Java metrics
fetcher for tomcat instances (restarts, budget, health, stop), the fetcher's
two local API routes, `agent jmx list ...` beside a running agent and the
JMX runs of `agent check`. The fetcher is test/beanpoll_standin/standin.py
(as `java_bin_path`), and once Viz.java under a real JVM."""

import json
import os
import shutil
import signal
import socket
import ssl
import subprocess
import time
import urllib.error
import urllib.request
from pathlib import Path

import pytest

from test_agent import AGENT, SOURCE, agent, env_for, running, write_config  # noqa: F401
from receiver_client import Receiver, poll

STANDIN_DIR = SOURCE / "test" / "beanpoll_standin"
STANDIN = STANDIN_DIR / "standin.py"

TOMCAT = """init_config:
  java_options: "-Dstandin=1"
  custom_jar_paths: [/opt/jars/a.jar]
{java}instances:
  - host: a
    port: 9001
  - host: b
    port: 9002
"""


def lay_out(tmp_path, control, kel_url="http://127.0.0.1:9", java=str(STANDIN), **extra_env):
    conf, settings = write_config(tmp_path, kel_url=kel_url)
    confd = conf / "conf.d"
    (confd / "tomcat.d").mkdir(parents=True)
    java_line = f"  java_bin_path: {json.dumps(java)}\n" if java else ""
    (confd / "tomcat.d" / "conf.yaml").write_text(TOMCAT.format(java=java_line))
    with open(conf / "kelvane.yaml", "a") as f:
        f.write(f"confd_path: {json.dumps(str(confd))}\n")
    d = tmp_path / "standin"
    d.mkdir()
    (d / "control.txt").write_text(control)
    key = tmp_path / "registry" / "hkey_local_machine" / "software" / "kelvane" / "kelvane agent"
    key.mkdir(parents=True)
    # The product's folders (the default JMX log among them) are the test's.
    (tmp_path / "programdata" / "logs").mkdir(parents=True)
    (key / "values.json").write_text(json.dumps({"installpath": {"type": 1, "data": str(tmp_path)},
                                                 "configroot": {"type": 1, "data": str(tmp_path / "programdata")}}))
    env = env_for(tmp_path, SESSION_TOKEN="stale-inherited-token", BEANPOLL_STANDIN_DIR=str(d),
                  BEANPOLL_STANDIN_CERTDIR=str(conf), KELVANE_REGISTRY_ROOT=str(tmp_path / "registry"), **extra_env)
    return conf, settings, env, d


def launches(d):
    out = []
    n = 1
    while (d / f"launch-{n}.txt").exists():
        rec = {"args": [], "tokens": [], "configs": [], "status": None, "pid": None}
        for line in (d / f"launch-{n}.txt").read_text().splitlines():
            kind, _, rest = line.partition(" ")
            if kind == "PID":
                rec["pid"] = int(rest)
            elif kind == "ARG":
                rec["args"].append(rest)
            elif kind == "TOKEN":
                rec["tokens"].append(rest)
            elif kind == "CONFIGS":
                code, _, body = rest.partition(" ")
                rec["configs"].append((int(code), body))
            elif kind == "STATUS":
                rec["status"] = int(rest)
        out.append(rec)
        n += 1
    return out


def alive(pid):
    try:
        with open(f"/proc/{pid}/stat") as f:
            return f.read().split(")")[-1].split()[0] != "Z"
    except FileNotFoundError:
        return False


def expected_args(tmp_path, settings, jars="/opt/jars/a.jar:", options=("-Dstandin=1",)):
    return [*options, "-Xmx200m", "-Xms50m", "-classpath", f"{jars}{tmp_path}/bin/agent/dist/jmx/beanpoll.jar",
            "org.zephrel.beanpoll.Viz", "--ipc_host", "localhost", "--ipc_port", str(settings["cmd_port"]),
            "--check_period", "40000", "--thread_pool_size", "3", "--collection_timeout", "60",
            "--reconnection_timeout", "60", "--reconnection_thread_pool_size", "3", "--log_level", "INFO",
            "--reporter", f"statsd:localhost:{settings['zepstatsd_port']}", "collect"]


def api(conf, settings, path, token=None, data=None):
    ctx = ssl.create_default_context(cafile=str(conf / "ipc_cert.pem"))
    opener = urllib.request.build_opener(urllib.request.ProxyHandler({}), urllib.request.HTTPSHandler(context=ctx))
    headers = {"Authorization": f"Bearer {token}"} if token else {}
    req = urllib.request.Request(f"https://localhost:{settings['cmd_port']}{path}", data=data, headers=headers)
    try:
        with opener.open(req, timeout=10) as r:
            return r.status, r.read().decode()
    except urllib.error.HTTPError as e:
        return e.code, e.read().decode()


def series(rx, name):
    return [s for q in rx.requests(path="/api/v1/series") for s in q.json()["series"] if s["metric"] == name]


def check_run_scenario(tmp_path, running, java, jars="/opt/jars/a.jar:", options=("-Dstandin=1",)):
    """`agent run` with two tomcat instances: the first launch exits 3, the
    restarted one stays. Returns what the later checks need."""
    rx = Receiver().__enter__()
    conf, settings, env, d = lay_out(tmp_path, "3 0 0\n0 0 1\n", kel_url=rx.url, java=java)
    r = running(conf, env=env)
    poll(lambda: len(launches(d)) >= 2 and launches(d)[1]["status"] is not None, 90, "the restarted fetcher's status")
    ls = launches(d)
    token = (conf / "auth_token").read_text().strip()
    for rec in ls:
        assert rec["args"] == expected_args(tmp_path, settings, jars, options), rec["args"]
        assert rec["tokens"] == [token], rec["tokens"]
    first = ls[1]["configs"]
    assert first[0][0] == 200, first
    got = json.loads(first[0][1])["configs"]
    assert len(got) == 2 and all(k.startswith("tomcat_") for k in got), got
    assert sorted(c["instances"][0]["host"] for c in got.values()) == ["a", "b"]
    assert {c["check_name"] for c in got.values()} == {"tomcat"}
    assert first[-1] == (204, ""), first
    assert ls[1]["status"] == 200
    assert "Beanpoll process had to be restarted." in (tmp_path / "agent.log").read_text()
    return rx, conf, settings, env, d, r, token


def finish_run_scenario(tmp_path, rx, conf, settings, d, r, token):
    assert api(conf, settings, "/agent/jmx/configs")[0] == 401
    assert api(conf, settings, "/agent/jmx/configs", token)[0] == 200
    code, body = api(conf, settings, "/agent/jmx/status", token, json.dumps({"timestamp": "x"}).encode())
    assert code == 500, body
    st = agent(tmp_path, "-c", str(conf), "status", env=env_for(tmp_path))
    assert st.returncode == 0, st.stdout + st.stderr
    section = st.stdout[st.stdout.index("Beanpoll\n"):]
    assert "Initialized checks" in section and "tomcat" in section, section[:1500]
    poll(lambda: series(rx, "standin.jmx.value"), 60, "the fetcher's series at the receiver")
    pids = [rec["pid"] for rec in launches(d)]
    assert [rec["args"][-1] for rec in launches(d)].count("collect") == 2, "one fetcher, restarted once"
    assert r.stop(signal.SIGTERM) == 0
    poll(lambda: not any(alive(p) for p in pids), 10, "no fetcher left")
    rx.__exit__(None, None, None)


def test_run_restart_routes_status_and_jmx_list_beside_it(tmp_path, running):
    rx, conf, settings, env, d, r, token = check_run_scenario(tmp_path, running, str(STANDIN))

    # `agent jmx list everything` beside the running agent: its own fetcher
    # and API server, the agent's certificate left alone.
    cert_before = (conf / "ipc_cert.pem").read_bytes()
    j = agent(tmp_path, "-c", str(conf), "jmx", "list", "everything", "--checks", "tomcat", env=env)
    assert j.returncode == 0, j.stdout + j.stderr
    rec = launches(d)[-1]
    assert rec["args"][-3:] == ["--reporter", "console", "list_everything"], rec["args"]
    assert rec["args"][rec["args"].index("--ipc_port") + 1] != str(settings["cmd_port"])
    assert rec["tokens"] == [token]
    assert rec["configs"][0][0] == 200 and rec["status"] == 200, rec
    out = j.stdout
    assert "Loading configs...\n" in out and "Config  tomcat  was loaded.\n" in out
    # The fetcher's lines through the BEANPOLL logger, which writes them as they are.
    assert "\nstandin list_everything: ['tomcat']\n" in out and "\nstandin stderr line\n" in out, out
    assert "Beanpoll exited successfully. If nothing was displayed please check your configuration and flags" in out
    assert "\nNOTE:\nThe jmx command runs in a different user context than the running service\n" in out
    assert (conf / "ipc_cert.pem").read_bytes() == cert_before
    assert not list(conf.glob("ipc_cert.*.pem")), "the command's certificate goes with it"

    bad = agent(tmp_path, "-c", str(conf), "jmx", "list", "everything", "--checks", "tomcat",
                env=dict(env, BEANPOLL_STANDIN_LIST_EXIT="1"))
    assert bad.returncode != 0
    assert "Beanpoll exited successfully" not in bad.stdout
    assert "\nNOTE:\n" in bad.stdout

    finish_run_scenario(tmp_path, rx, conf, settings, d, r, token)


@pytest.mark.skipif(shutil.which("javac") is None or shutil.which("java") is None, reason="no JDK")
def test_run_under_a_real_jvm(tmp_path, running):
    jmx = tmp_path / "bin" / "agent" / "dist" / "jmx"
    jmx.mkdir(parents=True)
    build = tmp_path / "javabuild"
    subprocess.run(["javac", "-d", str(build), str(STANDIN_DIR / "Viz.java")], check=True, timeout=120)
    subprocess.run(["jar", "cf", str(jmx / "beanpoll.jar"), "-C", str(build), "."], check=True, timeout=60)
    rx, conf, settings, env, d, r, token = check_run_scenario(tmp_path, running, None)
    finish_run_scenario(tmp_path, rx, conf, settings, d, r, token)


def test_budget_health_and_clean_exit(tmp_path, running):
    conf, settings, env, d = lay_out(tmp_path, "1 0 0\n")
    r = running(conf, env=env)
    want = "Too many Beanpoll restarts (3) in time interval (5s) - giving up"

    def status_text():
        st = agent(tmp_path, "-c", str(conf), "status", env=env_for(tmp_path))
        return st.stdout if want in st.stdout else None

    poll(status_text, 60, "the start-up error on the status page")
    assert len(launches(d)) == 3

    def unhealthy():
        h = agent(tmp_path, "-c", str(conf), "health", env=env_for(tmp_path))
        text = h.stdout
        return "unhealthy components ===\n" in text and "beanpoll" in text.split("unhealthy components ===\n")[1]

    poll(unhealthy, 60, "beanpoll unhealthy")
    assert len(launches(d)) == 3
    assert r.stop(signal.SIGTERM) == 0

    clean = tmp_path / "clean"
    clean.mkdir()
    conf, settings, env, d = lay_out(clean, "0 0 0\n")
    r = running(conf, env=env, name="clean")
    log = clean / "agent.log"
    poll(lambda: log.exists() and "Beanpoll stopped and exited sanely." in log.read_text(), 60, "the clean exit")
    assert len(launches(d)) == 1
    assert "Beanpoll process had to be restarted." not in (clean / "agent.log").read_text()
    assert r.stop(signal.SIGTERM) == 0


@pytest.mark.parametrize("rate", [False, True], ids=["list_with_metrics", "list_with_rate_metrics"])
def test_check_command_runs_the_fetcher(tmp_path, rate):
    conf, settings, env, d = lay_out(tmp_path, "0 0 0\n")
    args = ["-c", str(conf), "check", "tomcat"] + (["--check-rate"] if rate else [])
    c = agent(tmp_path, *args, env=env)
    assert c.returncode == 0, c.stdout + c.stderr
    word = "list_with_rate_metrics" if rate else "list_with_metrics"
    out = c.stdout
    assert out.startswith("Please consider using the 'jmx' command instead of 'check jmx'\n"), out[:300]
    line = next(l for l in out.splitlines() if l.startswith("{\"command\""))
    assert json.loads(line)["command"] == word
    assert sorted(i["instance_name"] for i in json.loads(line)["checks"]["tomcat"]) == ["tomcat-a", "tomcat-b"]
    assert out.rstrip("\n").endswith("All instances of 'tomcat' are Beanpoll instances, and have completed running")
    rec = launches(d)[0]
    assert rec["args"][-3:] == ["--reporter", "json", word]
