"""End-to-end tests of the `taskwatch` program: its flags and one-off
commands, and a run as the service "kelvane-taskwatch" that `agent run`
starts, against the local test receiver (its "/features" poll, its own
series through the agent module's pipeline, its status page and `-info`).
Each run's status page listens on a free port of its own
(`process_config.expvar_port`): on the default 6062 a taskwatch of another
run on the machine would answer in its place."""

import base64
import http.server
import json
import os
import re
import signal
import socket
import subprocess
import sys
import threading
import time
import urllib.request
from pathlib import Path

import pytest

SOURCE = Path(os.environ.get("KELVANE_SOURCE", Path(__file__).resolve().parents[1]))
BIN = Path(os.environ.get("KELVANE_BIN", SOURCE / "build" / "bin"))
TASKWATCH = BIN / "taskwatch"
AGENT = BIN / "agent"
sys.path.insert(0, str(SOURCE / "tools"))

from receiver_client import Receiver, poll  # noqa: E402
from ports import free_port  # noqa: E402,F401

API_KEY = "0123456789abcdef0123456789abcdef"
OPENER = urllib.request.build_opener(urllib.request.ProxyHandler({}))

pytestmark = pytest.mark.skipif(not TASKWATCH.exists(), reason=f"{TASKWATCH} is not built")


def env_for(tmp_path):
    env = {k: v for k, v in os.environ.items()
           if not k.startswith(("KEL_", "ZR_")) and k not in ("NOTIFY_SOCKET", "INVOCATION_ID", "API_KEY")}
    env["KELVANE_SERVICE_ROOT"] = str(tmp_path / "services")
    env["KELVANE_REGISTRY_ROOT"] = str(tmp_path / "registry")
    key = tmp_path / "registry" / "hkey_local_machine" / "software" / "kelvane" / "kelvane agent"
    key.mkdir(parents=True, exist_ok=True)
    (key / "values.json").write_text(json.dumps({"configroot": {"type": 1, "data": str(tmp_path)}}))
    return env


def taskwatch(tmp_path, *args, timeout=60, env=None):
    return subprocess.run([str(TASKWATCH), *args], capture_output=True, text=True, timeout=timeout,
                          env={**env_for(tmp_path), **(env or {})})


_status_ports = {}


def status_port(tmp_path):
    """The status page's port of the test's runs, chosen once per test."""
    return _status_ports.setdefault(str(tmp_path), free_port())


def write_config(tmp_path, lines):
    """The configuration "kelvane.yaml", with the status page on the test's own port."""
    port_line = f"  expvar_port: {status_port(tmp_path)}"
    if "process_config:" in lines:
        at = lines.index("process_config:") + 1
        lines = lines[:at] + [port_line] + lines[at:]
    else:
        lines = lines + ["process_config:", port_line]
    path = tmp_path / "kelvane.yaml"
    path.write_text("\n".join(lines) + "\n")
    return path


REGISTERED = re.compile(r"^\d{4}/\d\d/\d\d \d\d:\d\d:\d\d proto: duplicate proto type registered: (\S+)$")


def without_registration(stderr):
    """Standard error after the registration lines every start writes."""
    lines = stderr.split("\n")
    i = 0
    while i < len(lines) and REGISTERED.match(lines[i]):
        i += 1
    return "\n".join(lines[i:])


def message_names(root, file):
    """The full names of a schema file's messages in file order (nested
    ones after their parent), map entries left out."""
    from google.protobuf import descriptor_pb2
    out = subprocess.run(["protoc", "-I" + str(root), "--descriptor_set_out=/dev/stdout", file], check=True,
                         capture_output=True).stdout
    fd = descriptor_pb2.FileDescriptorSet.FromString(out).file[0]
    names = []

    def walk(msgs, scope):
        for m in msgs:
            if m.options.map_entry:
                continue
            names.append(scope + "." + m.name)
            walk(m.nested_type, scope + "." + m.name)
    walk(fd.message_type, fd.package)
    return names


def test_start_registers_the_schemas_and_logs_each_name_taken_before(tmp_path):
    # The metric payload schema registers first; the older payload schema
    # of the process model registers the same package after it, and each of
    # its names that is already taken leaves one line of the standard logger.
    metric = message_names(SOURCE, "proto/metrics/relaypack.proto")
    legacy = message_names(SOURCE / "proto" / "taskwatch", "relaypack.proto")
    shared = [n for n in legacy if n in metric]
    assert "zephrel.relaypack.CommonMetadata" in shared and "zephrel.relaypack.KubeMetadataPayload" not in shared
    p = taskwatch(tmp_path, "-version")
    assert p.returncode == 0, p.stderr
    lines = p.stderr.split("\n")
    got = [REGISTERED.match(line) for line in lines[:len(shared)]]
    assert all(got), p.stderr
    assert [m.group(1) for m in got] == shared
    assert lines[len(shared):] == [""], p.stderr
    assert p.stdout.startswith("Version: ")


def test_version_needs_no_configuration(tmp_path):
    p = taskwatch(tmp_path, "-version")
    assert p.returncode == 0, p.stderr
    lines = p.stdout.split("\n")
    assert lines[0] == "Version: 0.99.0"
    assert p.stdout.endswith("\n\n"), repr(p.stdout)


def stamp(version_text):
    """The "Git branch" and "Build date" lines of a version text, by label."""
    out = {}
    for line in version_text.splitlines():
        label, _, value = line.partition(": ")
        if label in ("Git branch", "Build date"):
            out[label] = value
    return out


def source_branch():
    """The branch the source checkout is on; "" when detached or not in git."""
    try:
        p = subprocess.run(["git", "rev-parse", "--abbrev-ref", "HEAD"], cwd=SOURCE, capture_output=True, text=True,
                           timeout=30)
    except OSError:
        return ""
    branch = p.stdout.strip() if p.returncode == 0 else ""
    return "" if branch == "HEAD" else branch


def test_version_text_and_status_page_give_the_build_stamp(tmp_path):
    """One stamp for every program: taskwatch's version text and status page
    give the build date and the branch, as spanhub's version text does."""
    text = taskwatch(tmp_path, "-version").stdout
    got = stamp(text)
    assert re.fullmatch(r"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ", got.get("Build date", "")), text
    if source_branch():
        assert got.get("Git branch"), text
    spanhub = subprocess.run([str(BIN / "spanhub"), "-version"], capture_output=True, text=True, timeout=60,
                             env=env_for(tmp_path))
    assert stamp(spanhub.stdout) == got, spanhub.stdout

    with Receiver() as rx:
        write_config(tmp_path, [
            f"kel_url: {rx.url}", f'api_key: "{API_KEY}"', "hostname: barhost",
            "cloud_provider_metadata: []", 'process_config:', '  enabled: "true"'])
        out_path = tmp_path / "tw.out"
        with open(out_path, "w") as out:
            proc = subprocess.Popen([str(TASKWATCH), "-config", str(tmp_path / "kelvane.yaml")],
                                    stdout=out, stderr=subprocess.STDOUT, env=env_for(tmp_path))
            try:
                poll(lambda: vars_pid(tmp_path) == proc.pid, 30, "the status page")
                version = vars_page(tmp_path)["version"]
                assert version["BuildDate"] == got["Build date"], version
                assert version["GitBranch"] == got.get("Git branch", ""), version
            finally:
                proc.send_signal(signal.SIGTERM)
                assert proc.wait(timeout=15) == 0, out_path.read_text()


@pytest.mark.parametrize("args", [["-x"], ["--x=1"], ["-version", "-x"]])
def test_unknown_flag_exits_2(tmp_path, args):
    p = taskwatch(tmp_path, *args)
    assert p.returncode == 2
    err = without_registration(p.stderr)
    assert err.startswith("flag provided but not defined: -x\nUsage of taskwatch:\n"), p.stderr
    assert p.stdout == ""


def test_check_with_an_unknown_name(tmp_path):
    write_config(tmp_path, ["cloud_provider_metadata: []", "hostname: barhost"])
    p = taskwatch(tmp_path, "-check", "realtime")
    assert p.returncode == 1
    assert p.stdout == ("invalid check 'realtime', choose from: "
                        "[process rtprocess container rtcontainer connections]\n")


def test_host_name_from_gce_metadata_ignores_the_proxy(tmp_path):
    # No configured host name: the GCE metadata stand-in gives it. The
    # metadata clients of taskwatch use a plain client, so the configured
    # (dead) proxy plays no part.
    seen = []

    class Metadata(http.server.BaseHTTPRequestHandler):
        def do_GET(self):
            seen.append((self.path, self.headers.get("Metadata-Flavor")))
            ok = self.path == "/computeMetadata/v1/instance/hostname" and self.headers.get("Metadata-Flavor") == "Google"
            body = b"web1.c.proj.internal" if ok else b""
            self.send_response(200 if ok else 404)
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)

        def log_message(self, *args):
            pass

    srv = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Metadata)
    threading.Thread(target=srv.serve_forever, name="gce-standin", daemon=True).start()
    try:
        write_config(tmp_path, ['cloud_provider_metadata: ["gcp"]', "test_endpoints:",
                                f"  gce_metadata: http://127.0.0.1:{srv.server_address[1]}",
                                "proxy:", f"  http: http://127.0.0.1:{free_port()}", "log_to_console: true"])
        p = taskwatch(tmp_path, "-check", "realtime")
    finally:
        srv.shutdown()
        srv.server_close()
    assert p.returncode == 1
    assert "Hostname is: web1.c.proj.internal\n" in p.stdout, p.stdout
    assert ("/computeMetadata/v1/instance/hostname", "Google") in seen


def test_bad_yaml_exits_1(tmp_path):
    (tmp_path / "bad.yaml").write_text("process_config: [\n")
    p = taskwatch(tmp_path, "-config", str(tmp_path / "bad.yaml"))
    assert p.returncode == 1
    assert p.stdout == ""


def test_not_enabled_waits_then_exits_0(tmp_path):
    write_config(tmp_path, ["cloud_provider_metadata: []", "hostname: barhost",
                            "log_to_console: true"])
    start = time.monotonic()
    p = taskwatch(tmp_path, "-kelconfig", str(tmp_path / "none.conf"))
    took = time.monotonic() - start
    assert p.returncode == 0
    assert 4.5 <= took < 20, took
    assert "taskwatch not enabled." in p.stdout
    assert "process_config:\n\t  enabled: \"true\"\n\tto your kelvane.yaml file." in p.stdout, p.stdout


def test_a_docker_host_alone_does_not_enable_collection(tmp_path):
    """Only a Cloud Foundry cell's listing switches process collection on by
    default: on a host whose Docker engine answers, without
    process_config.enabled, taskwatch says it is not enabled and exits."""
    sys.path.insert(0, str(SOURCE / "test"))
    from docker_engine import private_engine, require_engine  # noqa: E402
    require_engine()
    write_config(tmp_path, ["cloud_provider_metadata: []", "hostname: barhost", "log_to_console: true"])
    with private_engine() as engine:
        engine.run(f"twd-{os.getpid()}")
        p = taskwatch(tmp_path, "-kelconfig", str(tmp_path / "none.conf"), env={"DOCKER_HOST": engine.host})
    assert p.returncode == 0
    assert "taskwatch not enabled." in p.stdout, p.stdout


def test_two_service_flags_are_incompatible(tmp_path):
    p = taskwatch(tmp_path, "-install-service", "-start-service")
    assert p.returncode == 0
    assert p.stdout == "InstallserviceIncompatible options chosen"
    assert not (tmp_path / "services" / "kelvane-taskwatch").exists()


def test_install_twice_and_remove(tmp_path):
    p = taskwatch(tmp_path, "-install-service")
    assert p.stdout == f"Installserviceexepath: {TASKWATCH.resolve()}\n", p.stdout
    again = taskwatch(tmp_path, "-install-service")
    assert again.stdout.endswith("Error installing service service kelvane-taskwatch already exists\n")
    assert taskwatch(tmp_path, "-uninstall-service").stdout == ""
    gone = taskwatch(tmp_path, "-uninstall-service")
    assert gone.stdout == "Error removing service service kelvane-taskwatch is not installed\n"


def vars_page(tmp_path):
    with OPENER.open(f"http://127.0.0.1:{status_port(tmp_path)}/debug/vars", timeout=2) as r:
        return json.loads(r.read())


def vars_pid(tmp_path):
    """The pid on the status page; None while the page is not up yet (the
    first feature poll may come before it listens)."""
    try:
        return vars_page(tmp_path)["pid"]
    except OSError:
        return None


def series(rx):
    out = []
    for req in rx.requests(path_prefix="/api/v1/series"):
        out.extend(req.json().get("series", []))
    return out


def test_agent_run_starts_the_service_which_reports_and_stops(tmp_path):
    with Receiver() as rx:
        conf = write_config(tmp_path, [
            f"kel_url: {rx.url}",
            f'api_key: "{API_KEY}"',
            "hostname: barhost",
            "cloud_provider_metadata: []",
            f"log_file: {tmp_path / 'agent.log'}",
            # The agent's listeners on ports of the run's own: an agent of
            # another run holding the default local API port ends this one.
            f"cmd_port: {free_port()}",
            f'expvar_port: "{free_port()}"',
            f"zepstatsd_port: {free_port(socket.SOCK_DGRAM)}",
            "GUI_port: -1",
            'process_config:',
            '  enabled: "true"',
            "apm_config:",
            "  enabled: false",
        ])
        env = env_for(tmp_path)
        p = subprocess.run([str(TASKWATCH), "-install-service"], capture_output=True, text=True, env=env, timeout=30)
        assert p.returncode == 0 and "exepath:" in p.stdout, p.stdout
        out = open(tmp_path / "agent.out", "w")
        agent = subprocess.Popen([str(AGENT), "-c", str(tmp_path), "run"], stdout=out, stderr=subprocess.STDOUT,
                                 env=env)
        try:
            def features():
                return [r for r in rx.requests(path_prefix="/features") if r.method == "GET"]
            poll(lambda: features(), 60, "GET /features")
            f = features()[0]
            assert f.header("Kel-Api-Key") == API_KEY
            assert f.header("Kel-Hostname") == "barhost"
            assert f.header("Kel-Taskwatchversion") == "0.99.0"

            def named(name):
                return [s for s in series(rx) if s["metric"] == name]
            # Both gauges are tagged with the whole version text.
            tag = "version:" + taskwatch(tmp_path, "-version").stdout[:-1]
            assert tag.startswith("version:Version: 0.99.0\n") and "\nBuild date: " in tag, tag
            poll(lambda: named("kelvane.taskwatch.started"), 60, "the started series")
            started = named("kelvane.taskwatch.started")[0]
            assert started["tags"] == [tag] and started["host"] == "barhost"
            poll(lambda: [s for s in named("kelvane.taskwatch.running") if s["tags"] == [tag]], 60,
                 "the running series")

            # The page is this run's own: its pid is the one the supervisor recorded.
            pid_file = tmp_path / "services" / "kelvane-taskwatch" / "pid"
            poll(lambda: pid_file.exists() and pid_file.read_text().strip().isdigit(), 30, "the service's pid file")
            pid = int(pid_file.read_text())
            poll(lambda: vars_pid(tmp_path) == pid, 30, "the status page of the service")
            doc = vars_page(tmp_path)
            assert API_KEY not in json.dumps(doc)
            assert pid != agent.pid
            info = taskwatch(tmp_path, "-info")
            assert info.returncode == 0, info.stdout
            assert f"  Pid: {pid}\n" in info.stdout
            assert "  Hostname: barhost\n" in info.stdout

            os.kill(pid, signal.SIGTERM)
            start = time.monotonic()

            def gone():
                try:
                    os.kill(pid, 0)
                    return False
                except ProcessLookupError:
                    return True
            poll(gone, 15, "the service's end")
            assert time.monotonic() - start < 15
            after = taskwatch(tmp_path, "-info")
            assert after.returncode == 1
            assert "  Not running\n" in after.stdout
        except BaseException:
            # What the agent and its service said, shown with the failure
            # (the run's folder does not outlive later runs).
            out.flush()
            for name in ("agent.out", "agent.log"):
                path = tmp_path / name
                if path.exists():
                    print(f"--- {name}\n" + path.read_text(errors="replace")[-6000:])
            raise
        finally:
            # The agent leaves the services it started running.
            subprocess.run([str(TASKWATCH), "-stop-service"], capture_output=True, env=env, timeout=30)
            agent.send_signal(signal.SIGINT)
            try:
                agent.wait(timeout=30)
            except subprocess.TimeoutExpired:
                agent.kill()
            out.close()


def test_features_answers(tmp_path):
    """The receiver's feature answers, one run each: the poll ends on an
    answer, and a 404 ends it with every feature off."""
    cases = [
        ({"status": 200, "json": {"health-states": True}}, "Server supports features: map[health-states:true]"),
        ({"status": 404}, "Found Kelvane version which does not support feature detection yet"),
        ({"status": 200, "json": ["x"]}, "Json was wrongly formatted, expected map type, got: slice"),
        ({"status": 200, "json": {"a": "yes"}},
         "Json was wrongly formatted, expected boolean type, got: string, skipping feature a"),
    ]
    for answer, text in cases:
        with Receiver(script=[{"path": "/features", "responses": [answer]}]) as rx:
            write_config(tmp_path, [
                f"kel_url: {rx.url}", f'api_key: "{API_KEY}"', "hostname: barhost",
                "cloud_provider_metadata: []", "log_to_console: true", 'process_config:', '  enabled: "true"'])
            env = env_for(tmp_path)
            log = open(tmp_path / "tw.out", "w")
            proc = subprocess.Popen([str(TASKWATCH), "-config", str(tmp_path / "kelvane.yaml")], stdout=log,
                                    stderr=subprocess.STDOUT, env=env)
            try:
                poll(lambda: text in (tmp_path / "tw.out").read_text(errors="replace"), 30, text)
                assert len(rx.requests(path_prefix="/features")) == 1
            finally:
                proc.send_signal(signal.SIGTERM)
                assert proc.wait(timeout=15) == 0
                log.close()



@pytest.mark.parametrize("source", ["env", "ini"])
def test_feature_poll_goes_through_the_proxy(tmp_path, tinyproxy, source):
    with Receiver() as rx:
        write_config(tmp_path, [
            f"kel_url: {rx.url}", f'api_key: "{API_KEY}"', "hostname: barhost",
            "cloud_provider_metadata: []", 'process_config:', '  enabled: "true"'])
        env = env_for(tmp_path)
        ini = tmp_path / "kelvane.conf"
        if source == "env":
            env["PROXY_HOST"] = "127.0.0.1"
            env["PROXY_PORT"] = str(tinyproxy.port)
        else:
            ini.write_text(f"[Main]\napi_key = {API_KEY}\nproxy_host = 127.0.0.1\nproxy_port = {tinyproxy.port}\n")
        proc = subprocess.Popen([str(TASKWATCH), "-config", str(tmp_path / "kelvane.yaml"), "-kelconfig", str(ini)],
                                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, env=env)
        try:
            poll(lambda: rx.requests(path_prefix="/features"), 30, "GET /features")
            via = rx.requests(path_prefix="/features")[0].header("Via") or ""
            assert "tinyproxy" in via, via
        finally:
            proc.send_signal(signal.SIGTERM)
            assert proc.wait(timeout=15) == 0


def test_hangup_is_ignored_and_a_second_terminate_changes_nothing(tmp_path):
    with Receiver() as rx:
        write_config(tmp_path, [
            f"kel_url: {rx.url}", f'api_key: "{API_KEY}"', "hostname: barhost",
            "cloud_provider_metadata: []", "log_to_console: true", 'process_config:', '  enabled: "true"'])
        out_path = tmp_path / "tw.out"
        with open(out_path, "w") as out:
            proc = subprocess.Popen([str(TASKWATCH), "-config", str(tmp_path / "kelvane.yaml")], stdout=out,
                                    stderr=subprocess.STDOUT, env=env_for(tmp_path))
            try:
                poll(lambda: "Starting taskwatch for host=barhost" in out_path.read_text(), 30, "the start")
                proc.send_signal(signal.SIGHUP)
                poll(lambda: "Caught signal hangup; continuing/ignoring." in out_path.read_text(), 10, "SIGHUP")
                assert proc.poll() is None
                proc.send_signal(signal.SIGTERM)
                proc.send_signal(signal.SIGTERM)
                assert proc.wait(timeout=15) == 0
            finally:
                if proc.poll() is None:
                    proc.kill()
        text = out_path.read_text()
        assert text.count("Caught signal 'terminated'; terminating.") >= 1
        assert "stopping the Forwarder" in text
        import re
        assert re.search(r"^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d INFO \(collector\.cpp:\d+\) - Starting taskwatch for "
                         r"host=barhost, endpoints=\[http://127\.0\.0\.1:\d+\], enabled checks=\[process rtprocess\]$",
                         text, re.M), text


def test_features_are_asked_again_every_5s_until_an_answer(tmp_path):
    with Receiver(script=[{"path": "/features", "responses": [{"close": True, "times": 2}, {"status": 200,
                                                                                          "json": {}}]}]) as rx:
        write_config(tmp_path, [
            f"kel_url: {rx.url}", f'api_key: "{API_KEY}"', "hostname: barhost",
            "cloud_provider_metadata: []", 'process_config:', '  enabled: "true"'])
        proc = subprocess.Popen([str(TASKWATCH), "-config", str(tmp_path / "kelvane.yaml")],
                                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, env=env_for(tmp_path))
        try:
            poll(lambda: len(rx.requests(path_prefix="/features")) >= 3, 30, "three polls")
            reqs = rx.requests(path_prefix="/features")
            assert all(r.header("Kel-Api-Key") == API_KEY for r in reqs)
        finally:
            proc.send_signal(signal.SIGTERM)
            assert proc.wait(timeout=15) == 0
        assert len(rx.requests(path_prefix="/features")) == 3


def test_every_thread_but_the_main_one_has_a_name_of_its_own(tmp_path):
    with Receiver() as rx:
        write_config(tmp_path, [
            f"kel_url: {rx.url}", f'api_key: "{API_KEY}"', "hostname: barhost",
            "cloud_provider_metadata: []", 'process_config:', '  enabled: "true"'])
        proc = subprocess.Popen([str(TASKWATCH), "-config", str(tmp_path / "kelvane.yaml")],
                                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, env=env_for(tmp_path))
        try:
            poll(lambda: rx.requests(path_prefix="/features"), 30, "GET /features")
            poll(lambda: vars_pid(tmp_path) == proc.pid, 30, "the status page")

            def thread_names():
                found = {}
                for task in Path(f"/proc/{proc.pid}/task").iterdir():
                    try:
                        found[task.name] = (task / "comm").read_text().strip()
                    except OSError:
                        pass
                return found

            # The poster and the checks start once the first feature poll has its answer.
            wanted = ("poster", "post-worker", "status-server", "aggregator", "fwd-worker")
            poll(lambda: all(w in thread_names().values() for w in wanted), 30, "the named threads")
            names = thread_names()
        finally:
            proc.send_signal(signal.SIGTERM)
            assert proc.wait(timeout=15) == 0
        unnamed = [n for tid, n in names.items() if tid != str(proc.pid) and n == "taskwatch"]
        assert not unnamed, sorted(names.values())
        for want in wanted:
            assert want in names.values(), sorted(names.values())


def test_info_answers_while_silent_clients_hold_the_status_page(tmp_path):
    """50 clients connect to the page and send nothing; `-info` still gets
    its answer, 10 times in 10 (its client gives up after 2 s)."""
    with Receiver() as rx:
        write_config(tmp_path, [
            f"kel_url: {rx.url}", f'api_key: "{API_KEY}"', "hostname: barhost",
            "cloud_provider_metadata: []", 'process_config:', '  enabled: "true"'])
        out_path = tmp_path / "tw.out"
        out = open(out_path, "w")
        proc = subprocess.Popen([str(TASKWATCH), "-config", str(tmp_path / "kelvane.yaml")],
                                stdout=out, stderr=subprocess.STDOUT, env=env_for(tmp_path))
        silent = []
        try:
            poll(lambda: vars_pid(tmp_path) == proc.pid, 30, "the status page")
            for _ in range(50):
                s = socket.create_connection(("127.0.0.1", status_port(tmp_path)), timeout=5)
                silent.append(s)
            took = []
            for _ in range(10):
                start = time.monotonic()
                info = taskwatch(tmp_path, "-info", timeout=30)
                took.append(time.monotonic() - start)
                assert info.returncode == 0, info.stdout
                assert f"  Pid: {proc.pid}\n" in info.stdout
            print("-info took", ", ".join(f"{t:.2f}s" for t in took))
            assert proc.poll() is None
        finally:
            for s in silent:
                s.close()
            proc.send_signal(signal.SIGTERM)
            code = proc.wait(timeout=15)
            out.close()
            assert code == 0, out_path.read_text()


def test_info_answers_while_slow_header_clients_flood_the_status_page(tmp_path):
    """200 clients trickle their request heads to the page, reconnecting as
    soon as they are closed (far more than its connections and its grace
    pace): `-info` still gets its answer, 3 times in 3 (its client gives up
    after 2 s)."""
    from slow_clients import SlowClients
    with Receiver() as rx:
        write_config(tmp_path, [
            f"kel_url: {rx.url}", f'api_key: "{API_KEY}"', "hostname: barhost",
            "cloud_provider_metadata: []", 'process_config:', '  enabled: "true"'])
        out_path = tmp_path / "tw.out"
        out = open(out_path, "w")
        proc = subprocess.Popen([str(TASKWATCH), "-config", str(tmp_path / "kelvane.yaml")],
                                stdout=out, stderr=subprocess.STDOUT, env=env_for(tmp_path))
        try:
            poll(lambda: vars_pid(tmp_path) == proc.pid, 30, "the status page")
            with SlowClients("127.0.0.1", status_port(tmp_path), 200) as slow:
                poll(lambda: slow.stats["connects"] >= 200, 30, "the slow clients connected")
                took, failed = [], []
                for _ in range(3):
                    start = time.monotonic()
                    info = taskwatch(tmp_path, "-info", timeout=30)
                    took.append(time.monotonic() - start)
                    if info.returncode != 0 or f"  Pid: {proc.pid}\n" not in info.stdout:
                        failed.append(info.stdout[-300:])
            print("-info took", ", ".join(f"{t:.2f}s" for t in took), slow.stats)
            assert failed == [], failed
            assert slow.stats["closed_by_server"] > 0, slow.stats
            assert proc.poll() is None
        finally:
            proc.send_signal(signal.SIGTERM)
            code = proc.wait(timeout=15)
            out.close()
            assert code == 0, out_path.read_text()


def test_info_of_a_disabled_configuration_prints_nothing(tmp_path):
    """`-info` run with a kelvane.yaml that does not enable taskwatch does
    what a disabled run does (the not-enabled line, then exit 0) and prints
    nothing of the running taskwatch's page."""
    with Receiver() as rx:
        run_dir = tmp_path / "running"
        run_dir.mkdir()
        write_config(run_dir, [
            f"kel_url: {rx.url}", f'api_key: "{API_KEY}"', "hostname: barhost",
            "cloud_provider_metadata: []", 'process_config:', '  enabled: "true"'])
        proc = subprocess.Popen([str(TASKWATCH), "-config", str(run_dir / "kelvane.yaml")],
                                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, env=env_for(run_dir))
        try:
            def page_pid():
                try:
                    return vars_page(run_dir)["pid"]
                except OSError:
                    return None
            poll(lambda: page_pid() == proc.pid, 30, "the status page")
            bare = tmp_path / "bare"
            bare.mkdir()
            # Its own kelvane.yaml names only where the running page is.
            (bare / "kelvane.yaml").write_text(
                f"cloud_provider_metadata: []\nlog_to_console: true\n"
                f"process_config:\n  expvar_port: {status_port(run_dir)}\n")
            info = taskwatch(bare, "-info", "-kelconfig", str(bare / "none.conf"), timeout=30)
            assert info.returncode == 0, info.stdout + info.stderr
            assert "taskwatch not enabled." in info.stdout, info.stdout
            assert "Pid:" not in info.stdout and "barhost" not in info.stdout, info.stdout
        finally:
            proc.send_signal(signal.SIGTERM)
            assert proc.wait(timeout=15) == 0
