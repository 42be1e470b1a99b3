"""End-to-end tests of `agent flare`: the archive built by the command or by
the running agent, its content read back with Python's zipfile, and its
upload to the local test receiver."""

import email.parser
import email.policy
import http.server
import json
import os
import re
import socket
import stat
import subprocess
import sys
import threading
import time
import urllib.error
import urllib.request
import zipfile
from pathlib import Path

import pytest

sys.path.insert(0, str(Path(__file__).resolve().parent))

from test_agent import AGENT, API_KEY, env_for, running, write_config  # noqa: E402,F401
from receiver_client import Receiver, poll  # noqa: E402
from docker_engine import private_engine, require_engine  # noqa: E402
from cloud_standin import CloudStandin  # noqa: E402

pytestmark = pytest.mark.skipif(not AGENT.exists(), reason=f"{AGENT} is not built")

HIDDEN = "hidden-value-of-a-stripped-key"
CF_SECRET = "cloud-foundry-client-secret"
OUTSIDE = "content of a file outside the log folder"


def flare_script(head=200, post=200, post_json=None, post_headers=None):
    return {"rules": [
        {"method": "HEAD", "path": "/support/flare", "status": head},
        {"method": "POST", "path": "/support/flare", "status": post,
         "json": post_json if post_json is not None else {"case_id": 4242},
         **({"headers": post_headers} if post_headers else {})},
    ]}


class SpanhubVars:
    """A loopback stand-in for the trace program's /debug/vars page."""

    def __init__(self, doc):
        body = json.dumps(doc).encode()

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_GET(self):
                self.send_response(200 if self.path == "/debug/vars" else 404)
                self.send_header("Content-Type", "application/json")
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)

            def log_message(self, *args):
                pass

        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.port = self.server.server_address[1]
        self.thread = threading.Thread(target=self.server.serve_forever, daemon=True)
        self.thread.start()

    def close(self):
        self.server.shutdown()
        self.server.server_close()


@pytest.fixture
def spanhub():
    s = SpanhubVars({"receiver": [{"Lang": "python", "TracesReceived": 3}], "api_key": API_KEY})
    yield s
    s.close()


def prepare(tmp_path, rx, spanhub=None, **settings):
    logs = tmp_path / "logs"
    logs.mkdir()
    (logs / "agent.log").write_text(f"line one\n\nkey in a log api_key: {API_KEY}\n")
    (logs / "agent.log.1").write_text("rolled\n")
    (tmp_path / "outside.txt").write_text(OUTSIDE + "\n")
    (logs / "escape.log").symlink_to(tmp_path / "outside.txt")
    # The JMX log in the same folder: its default folder (/var/log/kelvane)
    # may hold any other run's logs.
    extra = {"log_file": str(logs / "agent.log"), "jmx_log_file": str(logs / "beanpoll.log"), "kel_url": rx.url,
             "flare_stripped_keys": ["my_hidden"], "my_hidden": HIDDEN}
    if spanhub is not None:
        extra["apm_config"] = {"receiver_port": spanhub.port}
    extra.update(settings)
    conf, base = write_config(tmp_path, **extra)
    out = tmp_path / "out"
    out.mkdir()
    env = env_for(tmp_path, TMPDIR=str(out), KEL_CLOUD_FOUNDRY_CC_CLIENT_SECRET=CF_SECRET)
    return conf, base, out, env


def flare(conf, env, *args, stdin="", timeout=180):
    return subprocess.run([str(AGENT), "-c", str(conf), "flare", *args], capture_output=True, text=True,
                          input=stdin, timeout=timeout, env=env)


def archive_in(out):
    files = sorted(out.iterdir())
    assert len(files) == 1, files  # no temporary folder left behind
    path = files[0]
    assert path.name.startswith("zephrel-agent-") and path.suffix == ".zip", path
    assert stat.S_IMODE(path.stat().st_mode) == 0o600
    return path


def read_zip(path):
    with zipfile.ZipFile(path) as z:
        assert z.testzip() is None
        return {i.filename: z.read(i) for i in z.infolist()}


def assert_stack_per_thread(text):
    """The stack dump of all threads: a block per thread, each with frames
    (lines "module(function+offset) [address]"), none cut or left out (a
    thread that ended during the dump is only counted at the end)."""
    assert "... cut at " not in text and "not asked" not in text, text[-500:]
    text = re.sub(r"\.\.\. \d+ threads ended during the dump\n\Z", "", text)
    blocks = re.split(r'^thread (\d+) "([^"]*)":\n', text, flags=re.M)
    assert blocks[0] == "", text[:500]
    threads = list(zip(blocks[1::3], blocks[2::3], blocks[3::3]))
    names = {name for _, name, _ in threads}
    # The threads the flare's own request runs through are among them.
    assert len(threads) >= 10 and "expvar-http" in names, (len(threads), sorted(names))
    assert len({tid for tid, _, _ in threads}) == len(threads)
    for tid, name, body in threads:
        frames = [l for l in body.splitlines() if l]
        # A thread that blocks every signal (gRPC's event engine threads,
        # while they start) is listed with no stack, as such.
        if re.fullmatch(r"\(no stack: the thread blocks the dump's signal \d+\)", "".join(frames)):
            continue
        assert frames and all(re.fullmatch(r".+\(.*\) \[0x[0-9a-f]+\]", l) for l in frames), (tid, name, body)
    # The agent exports none of its own functions: they are named from its
    # symbol table, demangled, the main thread's down to the program's Main.
    main = [body for tid, name, body in threads if name == "agent"]
    assert main and re.search(r"^\S*agent\(kelvane::agent::app::Main\(int, char\*\*\)\+0x[0-9a-f]+\) \[0x",
                              main[0], re.M), main
    expvar = [body for tid, name, body in threads if name == "expvar-http"][0]
    assert re.search(r"^\S*agent\(kelvane::\S.*\+0x[0-9a-f]+\) \[0x", expvar, re.M), expvar


PS_HEADER = ["CONTAINER ID", "IMAGE", "COMMAND", "STATUS", "PORTS", "NAMES"]


def ps_rows(table):
    """The cells of the container list's rows. Its cells are aligned to the
    right, so each header cell ends where its column does; every column is
    at least 20 characters wide, and 3 wider than its widest cell."""
    lines = table.split("\n")
    assert lines[-1] == "", table  # every line ends with a line break
    edges, pos = [], 0
    for name in PS_HEADER:
        pos = lines[0].index(name, pos) + len(name)
        edges.append(pos)
    rows = []
    for line in lines[:-1]:
        assert len(line) == edges[-1], (line, edges)
        cells = [line[a:b] for a, b in zip([0] + edges, edges)]
        assert all(c.startswith("   ") for c in cells), line
        rows.append([c.lstrip(" ") for c in cells])
    assert rows[0] == PS_HEADER
    for i, (a, b) in enumerate(zip([0] + edges, edges)):
        assert b - a == max(20, max(len(r[i]) for r in rows) + 3), (i, b - a, [r[i] for r in rows])
    return rows[1:]


def form_parts(record):
    msg = email.parser.BytesParser(policy=email.policy.HTTP).parsebytes(
        b"Content-Type: " + record.header("Content-Type").encode() + b"\r\n\r\n" + record.body)
    return [(p.get_param("name", header="content-disposition"), p) for p in msg.iter_parts()]


def assert_no_secret(entries):
    for name, data in entries.items():
        for secret in (API_KEY, HIDDEN, CF_SECRET, OUTSIDE):
            assert secret.encode() not in data, f"{secret} in {name}"


def test_local_flare_is_built_scrubbed_and_sent(tmp_path, spanhub):
    with Receiver(script=flare_script()) as rx:
        conf, _, out, env = prepare(tmp_path, rx, spanhub)
        p = flare(conf, env, "--local", "--send", "-e", "me@example.com", "4242")
        assert p.returncode == 0, p.stdout + p.stderr
        path = archive_in(out)
        lines = p.stdout.splitlines()
        assert "Initiating flare locally." in lines
        assert f"{path} is going to be uploaded to Zephrel" in lines
        assert ("Your logs were successfully uploaded. For future reference, your internal case id is 4242"
                in lines), p.stdout
        assert API_KEY not in p.stdout + p.stderr

        reqs = [r for r in rx.requests(path_prefix="/support/flare")]
        assert [(r.method, r.path) for r in reqs] == [("HEAD", "/support/flare/4242"), ("POST", "/support/flare/4242")]
        assert all(r.query["api_key"] == [API_KEY] for r in reqs)
        parts = form_parts(reqs[1])
        assert [n for n, _ in parts] == ["case_id", "email", "flare_file", "agent_version", "hostname"]
        values = {n: p for n, p in parts}
        assert values["case_id"].get_content() == "4242"
        assert values["email"].get_content() == "me@example.com"
        assert values["hostname"].get_content() == "e2e-host"
        assert values["flare_file"].get_content_type() == "application/octet-stream"
        assert values["flare_file"].get_filename() == path.name
        assert values["flare_file"].get_payload(decode=True) == path.read_bytes()

    entries = read_zip(path)
    host = "e2e-host/"
    for name in ("local", "status.log", "config-check.log", "runtime_config_dump.yaml", "etc/kelvane.yaml",
                 "logs/agent.log", "logs/agent.log.1", "envvars.log", "health.yaml", "metadata_v5.json",
                 "expvar/spanhub"):
        assert host + name in entries, sorted(entries)
    assert all(n.startswith(host) for n in entries)
    assert host + "logs/escape.log" not in entries
    assert entries[host + "status.log"] == b"unable to get the status of the agent, is it running?"
    assert entries[host + "logs/agent.log"] == b"line one\n\nkey in a log api_key: ********\n"
    assert b"KEL_CLOUD_FOUNDRY_CC_CLIENT_SECRET=********" in entries[host + "envvars.log"]
    assert b"TracesReceived: 3" in entries[host + "expvar/spanhub"], entries[host + "expvar/spanhub"]
    json.loads(entries[host + "metadata_v5.json"])
    assert_no_secret(entries)


def test_without_agent_the_command_builds_the_flare_itself(tmp_path):
    with Receiver(script=flare_script()) as rx:
        conf, _, out, env = prepare(tmp_path, rx)
        # An installed agent that is not running: its token is there.
        (conf / "auth_token").write_text("ab" * 32)
        (conf / "auth_token").chmod(0o600)
        p = flare(conf, env, "-e", "me@example.com", stdin="n\n")
        assert p.returncode == 0, p.stdout + p.stderr
        path = archive_in(out)
        assert "Asking the agent to build the flare archive." in p.stdout
        assert "The agent was unable to make the flare. (is it running?)" in p.stdout
        assert f"Aborting. (You can still use {path})" in p.stdout
        assert rx.requests(path_prefix="/support/flare") == []
    status = read_zip(path)["e2e-host/status.log"].decode()
    assert status.startswith("unable to contact the agent to retrieve flare: Error getting flare from running agent: ")


def test_invalid_profile_duration_makes_no_flare(tmp_path):
    with Receiver(script=flare_script()) as rx:
        conf, _, out, env = prepare(tmp_path, rx)
        p = flare(conf, env, "--local", "--send", "-e", "me@example.com", "--profile", "10")
        assert p.returncode == 0, p.stdout + p.stderr
        assert "Invalid value for profiling: 10. Please enter an integer of at least 30." in p.stdout
        assert list(out.iterdir()) == []


@pytest.mark.parametrize("head,post,post_json,post_headers,posted,want", [
    (503, 200, None, None, False, "Could not determine flare URL via redirects: 503 Service Unavailable"),
    (404, 200, None, None, True, "Your logs were successfully uploaded. For future reference, your internal case id is 4242"),
    (200, 403, {}, None, True, "HTTP 403 Forbidden: Make sure your API key is valid. API Key ending with: bcdef"),
    (200, 500, {}, None, True, "Error: could not deserialize response body -- Please contact support by email."),
    (200, 200, {"error": "too large"}, None, True,
     "An error occurred while uploading the flare: too large. Please contact support by email."),
])
def test_upload_answers(tmp_path, head, post, post_json, post_headers, posted, want):
    with Receiver(script=flare_script(head, post, post_json, post_headers)) as rx:
        conf, _, out, env = prepare(tmp_path, rx)
        p = flare(conf, env, "--local", "--send", "-e", "me@example.com")
        assert want in p.stdout + p.stderr, p.stdout + p.stderr
        assert API_KEY not in p.stdout + p.stderr
        methods = [r.method for r in rx.requests(path_prefix="/support/flare")]
        assert methods == (["HEAD", "POST"] if posted else ["HEAD"])
        assert archive_in(out).exists()


def test_running_agent_builds_the_flare(tmp_path, running):
    with Receiver(script=flare_script()) as rx:
        conf, settings, out, env = prepare(tmp_path, rx)
        r = running(conf, env=env)
        poll(lambda: (conf / "auth_token").exists(), 60, "the agent's token")
        def made():
            p = flare(conf, env, "--send", "-e", "me@example.com", "77")
            return p if "Asking the agent" in p.stdout and "unable to make" not in p.stdout else None
        p = poll(made, 60, "a flare from the running agent")
        assert p.returncode == 0, p.stdout + p.stderr
        assert "Initiating flare locally." not in p.stdout
        assert "internal case id is 4242" in p.stdout
        path = Path([l for l in p.stdout.splitlines() if l.endswith(" is going to be uploaded to Zephrel")][0]
                    .split(" is going")[0])
        assert path.parent == out
        assert stat.S_IMODE(path.stat().st_mode) == 0o600
        entries = read_zip(path)
        assert "e2e-host/local" not in entries
        assert "Agent (v" in entries["e2e-host/status.log"].decode()
        assert_stack_per_thread(entries["e2e-host/stack_traces.log"].decode())
        assert_no_secret(entries)
        r.stop()


def test_profiles_from_the_running_agent(tmp_path, running):
    with Receiver(script=flare_script()) as rx:
        conf, settings, out, env = prepare(tmp_path, rx, apm_config={"enabled": False})
        r = running(conf, env=env)
        base = f"http://127.0.0.1:{settings['expvar_port']}/debug/pprof"

        def page(path):
            try:
                with urllib.request.build_opener(urllib.request.ProxyHandler({})).open(base + path, timeout=10) as resp:
                    return resp.status, resp.read()
            except (OSError, urllib.error.HTTPError):
                return None

        poll(lambda: page("/heap"), 60, "the debug server")
        assert b"<malloc version=" in page("/heap")[1]
        assert b"voluntary_ctxt_switches" in page("/block")[1]
        # The stack page's three forms: every thread's stack, the stacks
        # grouped, the thread table.
        assert_stack_per_thread(page("/goroutine?debug=2")[1].decode())
        assert re.match(rb"# \d+ threads, \d+ different stacks\n\n\d+ threads?: ", page("/goroutine?debug=1")[1])
        assert page("/goroutine")[1].startswith(b"# threads of the process\ntid\tname\tstate\twchan\tsyscall\n")
        poll(lambda: (conf / "auth_token").exists(), 60, "the agent's token")
        # An idle agent may spend less CPU in 30 s than one sampling period
        # of the profiler, and a profile without samples has no "Total:"
        # line: keep it busy with statsd traffic while it is profiled, and
        # check that the debug pages still answer meanwhile.
        done = threading.Event()
        answered = threading.Event()
        burst = "\n".join(f"flare.busy.m{i}:1|c|#k:v{i}" for i in range(20)).encode()

        def keep_busy():
            with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
                while not done.is_set():
                    s.sendto(burst, ("127.0.0.1", int(settings["zepstatsd_port"])))
                    if page("/heap") is not None:
                        answered.set()

        busy = threading.Thread(target=keep_busy, daemon=True)
        busy.start()
        try:
            p = flare(conf, env, "--send", "-e", "me@example.com", "--profile", "30", "-M", timeout=300)
        finally:
            done.set()
            busy.join()
        assert p.returncode == 0, p.stdout + p.stderr
        assert answered.is_set()  # the heap page kept answering while the flare ran
        lines = p.stdout.splitlines()
        assert "Setting runtime_mutex_profile_fraction to 100" in lines, p.stdout
        assert "Getting a 30s profile snapshot from core." in lines
        assert any(l.startswith("Restoring runtime_mutex_profile_fraction to ") for l in lines), p.stdout
        assert "Getting a" not in p.stdout.split("from core.")[1]  # no trace profile with APM off
        path = Path([l for l in lines if l.endswith(" is going to be uploaded to Zephrel")][0].split(" is going")[0])
        entries = read_zip(path)
        names = {n.split("/", 1)[1] for n in entries}
        for name in ("core-1st-heap.pprof", "core-cpu.pprof", "core-2nd-heap.pprof", "core-mutex.pprof",
                     "core-block.pprof"):
            assert "profiles/" + name in names, sorted(names)
        cpu = tmp_path / "core-cpu.pprof"
        cpu.write_bytes(entries["e2e-host/profiles/core-cpu.pprof"])
        text = subprocess.run(["google-pprof", "--text", str(AGENT), str(cpu)], capture_output=True, text=True,
                              timeout=120)
        assert text.returncode == 0, text.stderr
        assert "Total:" in text.stdout, text.stdout + text.stderr
        r.stop()


def test_ten_concurrent_flares_each_get_their_own_archive(tmp_path, running):
    """Ten flares asked within one second: ten 200 answers naming ten
    distinct archives (a name taken in the same second gets a suffix), each
    owner-only; `agent status` is answered while they are being built."""
    with Receiver(script=flare_script()) as rx:
        conf, settings, out, env = prepare(tmp_path, rx, cloud_provider_metadata=[])
        r = running(conf, env=env)
        poll(lambda: (conf / "auth_token").exists(), 60, "the agent's token")
        token = (conf / "auth_token").read_text()
        url = f"https://127.0.0.1:{settings['cmd_port']}/agent/flare"
        poll(lambda: subprocess.run(["curl", "-sk", "--noproxy", "*", "-o", "/dev/null", url], timeout=20).returncode == 0,
             60, "the local API")
        results = [None] * 10
        ended = [0.0] * 10

        def ask(i):
            p = subprocess.run(["curl", "-sk", "--noproxy", "*", "-X", "POST", "-H", f"Authorization: Bearer {token}",
                                "-w", "\n%{http_code}", url], capture_output=True, text=True, timeout=180)
            ended[i] = time.monotonic()
            body, _, code = p.stdout.rpartition("\n")
            results[i] = (int(code or 0), body)

        threads = [threading.Thread(target=ask, args=(i,)) for i in range(10)]
        for t in threads:
            t.start()
        status = subprocess.run([str(AGENT), "-c", str(conf), "status"], capture_output=True, text=True, timeout=60,
                                env=env)
        status_ended = time.monotonic()
        for t in threads:
            t.join()
        assert status.returncode == 0 and "Agent (v" in status.stdout, status.stdout + status.stderr
        assert status_ended < max(ended), "the status waited behind every flare"
        assert [c for c, _ in results] == [200] * 10, results
        paths = [Path(b) for _, b in results]
        assert len(set(paths)) == 10, paths
        for path in paths:
            assert path.parent == out and path.name.startswith("zephrel-agent-") and path.suffix == ".zip", path
            assert stat.S_IMODE(path.stat().st_mode) == 0o600
            assert "e2e-host/status.log" in read_zip(path)
        assert sorted(out.iterdir()) == sorted(paths)  # nothing else left behind
        r.stop()


def test_local_flare_archives_the_configured_log_not_the_default_folders(tmp_path):
    # A new user's setup: log_file points elsewhere, jmx_log_file is left
    # to its default, and the default log folder holds another run's log.
    root = tmp_path / "root"
    (root / "logs").mkdir(parents=True)
    (root / "logs" / "agent.log").write_text("a log of another run\n")
    (root / "logs" / "beanpoll.log").write_text("the default JMX log\n")
    key = tmp_path / "registry" / "hkey_local_machine" / "software" / "kelvane" / "kelvane agent"
    key.mkdir(parents=True)
    (key / "values.json").write_text(json.dumps({"configroot": {"type": 1, "data": str(root)}}))
    mine = tmp_path / "mine"
    mine.mkdir()
    (mine / "agent.log").write_text("the configured log\n")
    conf, _ = write_config(tmp_path, log_file=str(mine / "agent.log"))
    out = tmp_path / "out"
    out.mkdir()
    env = env_for(tmp_path, TMPDIR=str(out), KELVANE_REGISTRY_ROOT=str(tmp_path / "registry"))
    p = flare(conf, env, "--local", "-e", "me@example.com", stdin="n\n")
    assert p.returncode == 0, p.stdout + p.stderr
    entries = read_zip(archive_in(out))
    assert entries["e2e-host/logs/agent.log"] == b"the configured log\n"
    # The default folder was zipped too (it holds the JMX log).
    assert entries["e2e-host/logs/beanpoll.log"] == b"the default JMX log\n"


def test_running_agent_beside_an_engine_lists_its_containers(tmp_path, running):
    """The flare of an agent beside a container engine holds the engine's
    list of every container, running or not, as a table whose commands are
    shortened; a flare that cannot reach the engine has no such entry."""
    require_engine()
    with private_engine() as engine, Receiver(script=flare_script()) as rx:
        up_name, done_name = f"flare-up-{os.getpid()}", f"flare-done-{os.getpid()}"
        up = engine.run(up_name)
        done = engine.run(done_name, cmd="true")
        poll(lambda: not engine.inspect(done)["State"]["Running"], 60, "the short container to end")
        conf, settings, out, env = prepare(tmp_path, rx)
        env["DOCKER_HOST"] = engine.host
        r = running(conf, env=env)
        poll(lambda: (conf / "auth_token").exists(), 60, "the agent's token")

        def made():
            p = flare(conf, env, "-e", "me@example.com", stdin="n\n")
            return p if "Asking the agent" in p.stdout and "unable to make" not in p.stdout else None

        p = poll(made, 60, "a flare from the running agent")
        assert p.returncode == 0, p.stdout + p.stderr
        path = Path(re.search(r"Aborting\. \(You can still use (\S+)\)", p.stdout).group(1))
        entries = read_zip(path)
        rows = {r[5]: r for r in ps_rows(entries["e2e-host/docker_ps.log"].decode())}
        assert set(rows) == {f"[/{up_name}]", f"[/{done_name}]"}, rows
        # The engine's command is "sh -c 'trap ...'": cut after its first blank.
        for name, cid, status in ((up_name, up, "Up "), (done_name, done, "Exited (0) ")):
            row = rows[f"[/{name}]"]
            assert row[:3] == [cid[:12], "kelbusy:1", '"sh \u2026"'], row
            assert row[3].startswith(status) and row[4] == "[]", row
        # Not run as a container: no inspection of its own.
        assert "e2e-host/docker_inspect.log" not in entries
        path.unlink()

        env["DOCKER_HOST"] = f"unix://{tmp_path}/no-engine.sock"
        p = flare(conf, env, "--local", "-e", "me@example.com", stdin="n\n")
        assert p.returncode == 0, p.stdout + p.stderr
        entries = read_zip(archive_in(out))
        assert "e2e-host/status.log" in entries and "e2e-host/docker_ps.log" not in entries, sorted(entries)
        r.stop()


def cloud_host(cloud):
    """The settings of an EC2 and GCE host whose metadata services are the
    loopback stand-ins, with no `hostname`: the cloud names the host."""
    return {"hostname": "", "cloud_provider_metadata": ["aws", "gcp"], "ec2_prefer_imdsv2": True,
            "collect_ec2_tags": True, **cloud.endpoints("ec2_metadata", "ec2_api", "gce_metadata")}


def diagnoses(text):
    """Each diagnosis of a diagnose.log with its verdict, in the log's order."""
    text = re.sub(r"\x1b\[[0-9;]*m", "", text)
    return re.findall(r"^=== Running (.+) diagnosis ===\n(?:.*\n)*?===> (PASS|FAIL)$", text, re.M)


def host_view(entries):
    """What an archive says of the host: its folder, the host payload's
    names, cloud identifiers, aliases, network and tags, and the diagnoses."""
    folders = {n.split("/")[0] for n in entries}
    assert len(folders) == 1, folders
    folder = folders.pop()
    v5 = json.loads(entries[f"{folder}/metadata_v5.json"])
    keys = ("hostname", "ec2-hostname", "instance-id", "host_aliases", "cluster-name")
    return {"folder": folder, "meta": {k: v5["meta"].get(k) for k in keys}, "network": v5["network"],
            "host-tags": {k: sorted(v) for k, v in v5["host-tags"].items()},
            "diagnoses": diagnoses(entries[f"{folder}/diagnose.log"].decode())}


def test_local_flare_tells_of_the_host_what_the_running_agents_does(tmp_path, running):
    with CloudStandin() as cloud, Receiver(script=flare_script()) as rx:
        conf, _, out, env = prepare(tmp_path, rx, **cloud_host(cloud))
        # The instance role's credentials sign the EC2 tags' request.
        env = {k: v for k, v in env.items() if not k.startswith("AWS_")}
        env["HOME"] = str(tmp_path)
        r = running(conf, env=env)
        poll(lambda: (conf / "auth_token").exists(), 60, "the agent's token")

        def made():
            p = flare(conf, env, "-e", "me@example.com", stdin="n\n")
            return p if "Asking the agent" in p.stdout and "unable to make" not in p.stdout else None

        p = poll(made, 60, "a flare from the running agent")
        assert p.returncode == 0, p.stdout + p.stderr
        agents = host_view(read_zip(Path(re.search(r"Aborting\. \(You can still use (\S+)\)", p.stdout).group(1))))
        r.stop()

        local_out = tmp_path / "local-out"
        local_out.mkdir()
        p = flare(conf, dict(env, TMPDIR=str(local_out)), "--local", "-e", "me@example.com", stdin="n\n")
        assert p.returncode == 0, p.stdout + p.stderr
        local = host_view(read_zip(archive_in(local_out)))

    # The folder is the host name with its dots made underscores.
    assert agents["folder"] == "web1_c_standin-proj_internal", agents
    assert agents["meta"]["hostname"] == "web1.c.standin-proj.internal", agents
    assert agents["meta"]["ec2-hostname"] == "ip-10-0-0-1.ec2.internal", agents
    assert agents["meta"]["instance-id"] == cloud.instance_id, agents
    assert agents["meta"]["host_aliases"] == ["web1.c.standin-proj.internal", "web1.standin-proj"], agents
    assert agents["network"]["network-id"] == "projects/42/networks/standin-net", agents
    assert "env:prod" in agents["host-tags"]["system"], agents
    assert "zone:europe-west1-b" in agents["host-tags"]["google cloud platform"], agents
    names = [n for n, _ in agents["diagnoses"]]
    for n in ("Kubelet availability", "Kubernetes API Server availability", "Fleetward availability",
              "EC2 Metadata availability", "GCE Metadata availability"):
        assert n in names, names
    assert dict(agents["diagnoses"])["GCE Metadata availability"] == "PASS", agents
    assert local == agents


def test_log_folder_that_is_a_link_gives_its_rolled_files(tmp_path):
    """The log folder kept on another disk, its path a link to it: the
    flare walks the folder it links to; the links inside stay unfollowed."""
    with Receiver(script=flare_script()) as rx:
        conf, _, out, env = prepare(tmp_path, rx)
        (tmp_path / "logs").rename(tmp_path / "disk")
        (tmp_path / "logs").symlink_to(tmp_path / "disk", target_is_directory=True)
        p = flare(conf, env, "--local", "-e", "me@example.com", stdin="n\n")
        assert p.returncode == 0, p.stdout + p.stderr
    entries = read_zip(archive_in(out))
    assert entries["e2e-host/logs/agent.log.1"] == b"rolled\n"
    assert entries["e2e-host/logs/agent.log"].startswith(b"line one\n\nkey in a log api_key: ********\n")
    assert "e2e-host/logs/escape.log" not in entries
    assert_no_secret(entries)
