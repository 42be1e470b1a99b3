"""End-to-end tests of the commands that read a running agent: status (text,
JSON, file, component), health, configcheck and stream-logs, against
`agent run` on loopback ports, with a loopback stand-in for the trace
program's /debug/vars or the trace program itself."""

import http.server
import json
import re
import shutil
import stat
import threading

import msgpack
import pytest

from test_agent import Running, agent, env_for, free_port, poll, write_config  # noqa: F401
from test_spanhub import SPANHUB, TWO_TRACES, Spanhub
from test_spanhub import get as spanhub_get
from test_spanhub import post as spanhub_post
from test_spanhub import spanhub as spanhub_run

pytestmark = pytest.mark.skipif(not shutil.which("curl"), reason="curl is needed")

KEY = "0123456789abcdef0123456789abcd42"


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


def setup_agent(tmp_path, **settings):
    conf, base = write_config(tmp_path, api_key=KEY, **settings)
    uptime = conf / "conf.d" / "uptime.d"
    uptime.mkdir(parents=True)
    (uptime / "conf.yaml").write_text("init_config:\ninstances:\n  - password: hunter2secret\n")
    with open(conf / "kelvane.yaml", "a") as f:
        f.write(f"confd_path: {json.dumps(str(conf / 'conf.d'))}\n")
    return conf, base


def wait_api(tmp_path, conf):
    # The version command needs no agent; `status` answers once the API is up.
    def up():
        r = agent(tmp_path, "-c", str(conf), "status", "--json")
        return r.returncode == 0
    poll(up, 30, "the local API")


def lines(text):
    return text.split("\n")


def test_status_text_json_file_and_component(tmp_path, running):
    apm_port = free_port()  # nothing listens there
    conf, _ = setup_agent(tmp_path, apm_config={"receiver_port": apm_port})
    running(conf)
    wait_api(tmp_path, conf)

    r = agent(tmp_path, "-c", str(conf), "status")
    assert r.returncode == 0, r.stdout + r.stderr
    out = r.stdout
    assert out.startswith("Getting the status from the agent.\n\n"), out[:200]
    ls = lines(out)
    title = next(i for i, l in enumerate(ls) if l.startswith("Agent (v"))
    assert re.fullmatch(r"Agent \(v[^)]+\)", ls[title])
    assert ls[title - 1] == "=" * len(ls[title]) == ls[title + 1]
    order = ["Collector", "Beanpoll", "Forwarder", "Endpoints", "Logs Agent", "APM Agent", "Aggregator", "ZepStatsD"]
    positions = [ls.index(name) for name in order]
    assert positions == sorted(positions) and positions[0] > title, positions
    assert "API Key ending with:" in out
    assert "      - bcd42" in ls
    assert f"  Status: Not running or unreachable on localhost:{apm_port}." in ls
    assert "  Pid: " in out and "  Log Level: " in out
    assert KEY not in out

    j = agent(tmp_path, "-c", str(conf), "status", "--json")
    assert j.returncode == 0, j.stderr
    record = json.loads(j.stdout)
    assert record["apmStats"]["port"] == apm_port and record["apmStats"]["error"]
    assert record["endpointsInfos"] == {"http://127.0.0.1:9": ["bcd42"]}
    assert record["flavor"] == "agent" and isinstance(record["pid"], int)
    assert "runnerStats" in record and "aggregatorStats" in record
    assert KEY not in j.stdout

    p = agent(tmp_path, "-c", str(conf), "status", "--json", "--pretty-json")
    assert p.returncode == 0 and p.stdout.startswith("{\n  \""), p.stdout[:100]
    assert "Getting the status" not in p.stdout

    target = tmp_path / "out.txt"
    f = agent(tmp_path, "-c", str(conf), "status", "-o", str(target))
    assert f.returncode == 0, f.stderr
    assert f.stdout == "Getting the status from the agent.\n\n"
    assert "=== " not in f.stdout and "Endpoints" in target.read_text()
    assert stat.S_IMODE(target.stat().st_mode) & 0o133 == 0
    bad = agent(tmp_path, "-c", str(conf), "status", "--file", str(tmp_path / "no" / "such" / "dir.txt"))
    assert bad.returncode == 255, bad.stdout
    assert "unable to write the status" in bad.stdout

    c = agent(tmp_path, "-c", str(conf), "status", "component", "py")
    assert c.returncode == 0 and c.stdout == "\n", c.stdout
    for args in ([], ["a", "b"]):
        c = agent(tmp_path, "-c", str(conf), "status", "component", *args)
        assert c.returncode == 255 and "a component name must be specified" in c.stdout, c.stdout
    c = agent(tmp_path, "-c", str(conf), "status", "component", "nosuch")
    assert c.returncode == 255 and "Could not reach agent: bad url or resource does not exist" in c.stdout, c.stdout


class VarsHandler(http.server.BaseHTTPRequestHandler):
    body = b""

    def do_GET(self):  # noqa: N802
        if self.path != "/debug/vars":
            self.send_error(404)
            return
        self.send_response(200)
        self.send_header("Content-Type", "application/json")
        self.end_headers()
        self.wfile.write(self.body)

    def log_message(self, *args):
        pass


def test_status_shows_the_trace_program(tmp_path, running):
    VarsHandler.body = json.dumps({
        "pid": 4242, "uptime": 17, "memstats": {"Alloc": 1234567},
        "config": {"Hostname": "e2e-host", "ReceiverHost": "localhost", "ReceiverPort": 8126,
                   "Endpoints": [{"Host": "https://trace.example"}]},
        "receiver": [], "ratebyservice": {"service:,env:": 1, "service:web,env:prod": 0.25},
        "ratelimiter": {"TargetRate": 1},
        "trace_writer": {"Payloads": 2, "Traces": 3, "Events": 0, "Bytes": 2048, "Errors": 0},
        "stats_writer": {"Payloads": 1, "StatsBuckets": 4, "Bytes": 100, "Errors": 1},
    }).encode()
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), VarsHandler)
    thread = threading.Thread(target=server.serve_forever, daemon=True)
    thread.start()
    try:
        conf, _ = setup_agent(tmp_path, apm_config={"receiver_port": server.server_address[1]})
        running(conf)
        wait_api(tmp_path, conf)
        r = agent(tmp_path, "-c", str(conf), "status")
        assert r.returncode == 0, r.stdout
        text = r.stdout
        start = text.index("APM Agent\n=========\n")
        apm = text[start:text.index("Aggregator\n")]
        assert apm.startswith("APM Agent\n=========\n"
                              "  Status: Running\n  Pid: 4242\n  Uptime: 17 seconds\n  Mem alloc: 1,234,567 bytes\n"
                              "  Hostname: e2e-host\n  Receiver: localhost:8126\n  Endpoints:\n"
                              "    https://trace.example\n"), apm
        assert "    No traces received in the previous minute.\n" in apm
        assert "    Default priority sampling rate: 100.0%\n" in apm
        assert "    Priority sampling rate for 'service:web,env:prod': 25.0%\n" in apm
        assert "Rate-limiter" not in apm
        assert "    Traces: 2 payloads, 3 traces, 0 events, 2,048 bytes\n    Stats:" in apm
        assert "    WARNING: Stats API errors (1 min): 1\n" in apm
    finally:
        server.shutdown()


@pytest.mark.skipif(not SPANHUB.exists(), reason=f"{SPANHUB} is not built")
def test_receiver_warning_in_spanhub_info_and_agent_status(tmp_path, running):
    """A tracer's payload that does not decode is counted as dropped; the
    receiver entry's warning shows in spanhub's info text and in the agent's
    status, both reading spanhub's page."""
    rport = free_port()
    conf, _ = setup_agent(tmp_path, apm_config={"enabled": True, "receiver_port": rport,
                                                "apm_kel_url": "http://127.0.0.1:9",
                                                "log_file": str(tmp_path / "spanhub.log")})
    running(conf)
    wait_api(tmp_path, conf)
    sh = Spanhub(tmp_path, conf / "kelvane.yaml")
    try:
        def up():
            assert sh.proc.poll() is None, sh.output()
            try:
                return spanhub_get(rport, "/info")[0] == 200
            except OSError:
                return False
        poll(up, 30, "spanhub's /info")
        tracer = {"Zephrel-Meta-Lang": "python"}
        status, _, _ = spanhub_post(rport, "/v0.4/traces", msgpack.packb(TWO_TRACES), headers=tracer)
        assert status == 200
        status, _, _ = spanhub_post(rport, "/v0.4/traces", b"\xc1", headers={**tracer, "X-Kelvane-Trace-Count": "3"})
        assert status == 400

        def entry():
            page = json.loads(spanhub_get(rport, "/debug/vars")[1])
            return [r for r in page.get("receiver") or [] if r.get("Lang") == "python"]
        # The page takes the receiver's figures 10 s after the start, then
        # each minute.
        poll(entry, 90, "the receiver entry on spanhub's page")
        warning = entry()[0]["WarnString"]
        assert warning == "traces_dropped(decoding_error:3)", entry()

        info = spanhub_run(tmp_path, "-config", str(conf / "kelvane.yaml"), "-info")
        assert info.returncode == 0, info.stdout + info.stderr
        assert f"    Spans received: 3\n    WARNING: {warning}\n" in info.stdout, info.stdout

        r = agent(tmp_path, "-c", str(conf), "status")
        assert r.returncode == 0, r.stdout
        apm = r.stdout[r.stdout.index("APM Agent\n=========\n"):r.stdout.index("Aggregator\n")]
        assert f"      Spans received: 3\n\n      WARNING: {warning}\n" in apm, apm
    finally:
        sh.kill()


def test_health_configcheck_and_streaming(tmp_path, running):
    conf, _ = setup_agent(tmp_path)
    running(conf)
    wait_api(tmp_path, conf)

    def passes():
        h = agent(tmp_path, "-c", str(conf), "health")
        return h.returncode == 0 and h.stdout.startswith("Agent health: PASS\n")
    poll(passes, 35, "a passing health")
    h = agent(tmp_path, "-c", str(conf), "-n", "health")
    assert re.search(r"^=== \d+ healthy components ===\n", h.stdout, re.M), h.stdout
    assert "\x1b[" not in h.stdout

    def configs():
        return agent(tmp_path, "-c", str(conf), "configcheck")
    poll(lambda: "=== uptime check ===" in configs().stdout, 30, "the uptime configuration")
    cc = configs()
    assert cc.returncode == 0, cc.stdout
    assert "Configuration provider: file\n" in cc.stdout
    assert "Instance ID: uptime:" in cc.stdout
    assert "password: \"********\"" in cc.stdout or "password: ********" in cc.stdout, cc.stdout
    assert "hunter2secret" not in cc.stdout

    s = agent(tmp_path, "-c", str(conf), "stream-logs", "--source", "nginx")
    assert s.returncode == 0, s.stdout
    assert "The logs agent is not running" in s.stdout

    # Empty listings print nothing and succeed.
    for cmd in (["tagger-list"], ["workload-list"], ["workload-list", "-v"]):
        out = agent(tmp_path, "-c", str(conf), *cmd)
        assert out.returncode == 0 and out.stdout == "", (cmd, out.stdout)


def test_commands_without_an_agent_cannot_reach_it(tmp_path, running):
    conf, _ = setup_agent(tmp_path)
    r = running(conf)
    wait_api(tmp_path, conf)
    r.stop()
    for cmd in ("status", "health"):
        out = agent(tmp_path, "-c", str(conf), cmd)
        assert out.returncode == 255, out.stdout
        assert "Could not reach agent: " in out.stdout, out.stdout
    cc = agent(tmp_path, "-c", str(conf), "configcheck")
    assert cc.returncode == 255 and "unable to get config: failed to query the agent (running?): " in cc.stdout


def test_status_merges_the_deepsense_configuration(tmp_path, running):
    # deepsense.yaml enables Deepsense on a port nothing serves: both the
    # agent and the status command read it through --deepsensecfgpath.
    d = tmp_path / "deepsense"
    d.mkdir()
    (d / "deepsense.yaml").write_text(
        f"deepsense_config:\n  enabled: true\n  deepsense_socket: 127.0.0.1:{free_port()}\n")
    conf, _ = setup_agent(tmp_path)
    running(conf, "--deepsensecfgpath", str(d))
    wait_api(tmp_path, conf)
    r = agent(tmp_path, "-c", str(conf), "--deepsensecfgpath", str(d), "status")
    assert r.returncode == 0, r.stdout + r.stderr
    assert "\nDeepsense\n" in r.stdout and "  Deepsense is not running:\n" in r.stdout, r.stdout
    # Without the flag the command does not show the section.
    plain = agent(tmp_path, "-c", str(conf), "status")
    assert "Deepsense is not running:" not in plain.stdout


def fake_host(tmp_path, usr_lib):
    """A host's tree as the agent's container sees it: /proc with three
    processes, /etc whose os-release is the distributions' link into
    usr/lib and whose machine-id is an absolute link into var/lib/dbus,
    and usr/lib/os-release only when `usr_lib`."""
    host = tmp_path / "host"
    for pid in ("1", "17", "4242"):
        (host / "proc" / pid).mkdir(parents=True)
    (host / "proc" / "stat").write_text("cpu  1 2 3 4 5 6 7 0 0 0\nbtime 1600000000\n")
    (host / "etc").mkdir()
    (host / "etc" / "os-release").symlink_to("../usr/lib/os-release")
    # systemd's layout: an absolute link, read inside the host's tree.
    (host / "var" / "lib" / "dbus").mkdir(parents=True)
    (host / "var" / "lib" / "dbus" / "machine-id").write_text("0123456789ABCDEF0123456789abcdef\n")
    (host / "etc" / "machine-id").symlink_to("/var/lib/dbus/machine-id")
    if usr_lib:
        (host / "usr" / "lib").mkdir(parents=True)
        (host / "usr" / "lib" / "os-release").write_text('PRETTY_NAME="Hostos 9"\nID=hostos\nVERSION_ID="9.1"\n')
    return host


@pytest.mark.parametrize("usr_lib", [True, False], ids=["usr-lib-mounted", "usr-lib-missing"])
def test_host_information_and_payload_are_the_hosts_in_its_tree(tmp_path, running, usr_lib):
    """With `container_proc_root` in a host's tree, the status page's host
    information and the host payload's OS version are read from that tree
    (its os-release link resolved in it) and agree; without the link's
    target there, both leave the OS out (never the agent's own), with one
    warning, and the other facts stay."""
    host = fake_host(tmp_path, usr_lib)
    conf, _ = setup_agent(tmp_path, container_proc_root=str(host / "proc"), log_level="info")
    running(conf)
    wait_api(tmp_path, conf)
    j = agent(tmp_path, "-c", str(conf), "status", "--json")
    assert j.returncode == 0, j.stderr
    record = json.loads(j.stdout)
    hi, nix = record["hostinfo"], record["metadata"]["systemStats"]["nixV"]
    assert hi["procs"] == 3 and hi["bootTime"] == 1600000000 and hi["hostid"] == "01234567-89ab-cdef-0123-456789abcdef", hi
    if usr_lib:
        assert (hi["platform"], hi["platformFamily"], hi["platformVersion"]) == ("Hostos 9", "hostos", "9.1"), hi
        assert nix == [hi["platform"], hi["platformVersion"]]
    else:
        assert not {"platform", "platformFamily", "platformVersion"} & hi.keys(), hi
        assert nix == ["", ""]
    agent(tmp_path, "-c", str(conf), "status", "--json")
    log = (tmp_path / "agent.log").read_text(errors="replace")
    warned = log.count(f"No os-release of the host can be read in {host}")
    assert warned == (0 if usr_lib else 1), log[-3000:]
