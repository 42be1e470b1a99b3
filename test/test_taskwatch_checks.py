"""End-to-end tests of taskwatch's checks on this host: a console taskwatch
reports the processes that procps' `ps` lists before and after its runs,
their connections as iproute2's `ss` lists them, increments between
snapshots when the receiver offers them, and the one-off check command."""

import json
import os
import re
import signal
import subprocess
import sys
import tempfile
import time
from pathlib import Path

import pytest

SOURCE = Path(os.environ.get("KELVANE_SOURCE", Path(__file__).resolve().parents[1]))
BIN = Path(os.environ.get("KELVANE_BIN", SOURCE / "build" / "bin"))
TASKWATCH = BIN / "taskwatch"
PAIR = Path(__file__).resolve().parent / "taskwatch_pair.py"
sys.path.insert(0, str(SOURCE / "tools"))

from receiver_client import Receiver, poll  # noqa: E402

API_KEY = "0123456789abcdef0123456789abcdef"
BLACKLIST = ["stress", "cmd.exe", "conhost.exe", "DllHost.exe", "dwm.exe", "Explorer.EXE", "lsass.exe", "msdtc.exe",
             "SearchUI.exe", "sihost.exe", "smartscreen.exe", "svchost.exe", "taskhostw.exe", "tasklist.exe",
             "VBoxService.exe", "vim.exe", "wininit.exe", "winlogon.exe", "wlms.exe", "wmiprvse.exe", "sshd.exe"]

pytestmark = pytest.mark.skipif(not TASKWATCH.exists(), reason=f"{TASKWATCH} is not built")


def env_for(tmp_path, **extra):
    env = {k: v for k, v in os.environ.items()
           if not k.startswith(("KEL_", "ZR_")) and k not in ("NOTIFY_SOCKET", "INVOCATION_ID", "API_KEY")}
    env["KELVANE_SERVICE_ROOT"] = str(tmp_path / "services")
    env["KELVANE_REGISTRY_ROOT"] = str(tmp_path / "registry")
    # The product's folders (the default log files among them) are the test's.
    key = tmp_path / "registry" / "hkey_local_machine" / "software" / "kelvane" / "kelvane agent"
    key.mkdir(parents=True, exist_ok=True)
    (tmp_path / "programdata" / "logs").mkdir(parents=True, exist_ok=True)
    (key / "values.json").write_text(json.dumps({"configroot": {"type": 1, "data": str(tmp_path / "programdata")}}))
    # Other programs on a busy host may hold more connections than the
    # tracer's default limit; the rows of the test's pair must not be cut.
    env["KEL_WIRELOOK_MAX_CONNECTIONS"] = "1000000"
    env.update(extra)
    return env


class Schema:
    """The collector messages, decoded with python3-protobuf from protoc's descriptor set."""

    def __init__(self, tmp):
        from google.protobuf import descriptor_pb2, descriptor_pool, message_factory
        out = Path(tmp) / "agent.pb"
        subprocess.run(["protoc", "-I", str(SOURCE / "proto/taskwatch"), "-I", str(SOURCE / "proto/trace"),
                        "--include_imports", f"--descriptor_set_out={out}", "agent.proto"], check=True)
        fds = descriptor_pb2.FileDescriptorSet()
        fds.ParseFromString(out.read_bytes())
        self.pool = descriptor_pool.DescriptorPool()
        for f in fds.file:
            self.pool.Add(f)
        self.factory = message_factory.MessageFactory(self.pool)

    def decode(self, name, data):
        cls = self.factory.GetPrototype(self.pool.FindMessageTypeByName("zephrel.taskwatch." + name))
        m = cls()
        m.ParseFromString(data)
        return m


TYPES = {12: "CollectorProc", 13: "CollectorCommands", 22: "CollectorConnections"}


def unpack(req):
    """(type, timestamp, protobuf bytes) of a posted envelope."""
    raw = req.raw_body
    assert raw[0] == 3 and raw[1] == 2 and raw[3] == 0, raw[:16].hex()
    assert int.from_bytes(raw[4:8], "big") == 0
    assert raw[16:20] == bytes.fromhex("25b52ffd")
    body = subprocess.run(["zstd", "-dc"], input=raw[16:], capture_output=True, check=True).stdout
    # The frame is compressed: smaller than what it holds.
    assert len(body) < 1024 or len(raw) - 16 < len(body), (len(raw), len(body))
    return raw[2], int.from_bytes(raw[8:16], "big"), body


def groups(rx, schema, mtype):
    """The complete groups of one message type, in arrival order: lists of messages."""
    by_id, order = {}, []
    reqs = rx.requests(path="/api/v1/collector") + rx.requests(path="/api/v1/connections")
    for req in sorted(reqs, key=lambda r: r.index):
        t, ts, body = unpack(req)
        if t != mtype:
            continue
        m = schema.decode(TYPES[t], body)
        gid = (m.groupId, ts)
        if gid not in by_id:
            by_id[gid] = []
            order.append(gid)
        by_id[gid].append(m)
    return [by_id[g] for g in order if len(by_id[g]) == by_id[g][0].groupSize]


def ps():
    out = subprocess.run(["ps", "-eo", "pid=,ppid=,user:64=,args="], capture_output=True, text=True, check=True).stdout
    rows = {}
    for line in out.splitlines():
        pid, ppid, user, *args = line.split(None, 3)
        try:
            created = create_time(int(pid))
        except OSError:
            continue  # already ended
        rows[int(pid)] = (int(ppid), user, args[0] if args else "", created)
    return rows


def ss():
    out = subprocess.run(["ss", "-tanpH"], capture_output=True, text=True, check=True).stdout
    rows = set()
    for line in out.splitlines():
        f = line.split()
        if len(f) < 6 or f[0] != "ESTAB":
            continue
        local, remote = f[3], f[4]
        for pid in re.findall(r"pid=(\d+)", " ".join(f[5:])):
            rows.add((int(pid), *split_addr(local), *split_addr(remote)))
    return rows


def split_addr(text):
    host, port = text.rsplit(":", 1)
    host = host.strip("[]")
    if "%" in host:
        host = host.split("%")[0]
    return host, int(port)


def create_time(pid):
    stat = Path(f"/proc/{pid}/stat").read_text()
    start = int(stat[stat.rindex(")") + 2:].split()[19])
    btime = next(int(l.split()[1]) for l in Path("/proc/stat").read_text().splitlines() if l.startswith("btime "))
    return btime * 1000 + start * 1000 // os.sysconf("SC_CLK_TCK")


@pytest.fixture
def pair():
    p = subprocess.Popen([sys.executable, str(PAIR), "--password=hunter2"], stdout=subprocess.PIPE, text=True)
    info = json.loads(p.stdout.readline())
    yield info
    p.send_signal(signal.SIGTERM)
    p.wait(timeout=10)


def start_taskwatch(tmp_path, rx, extra=(), env=None):
    conf = tmp_path / "kelvane.yaml"
    conf.write_text("\n".join([
        f"kel_url: {rx.url}", f'api_key: "{API_KEY}"', "hostname: barhost", "cloud_provider_metadata: []",
        "incremental_publishing_refresh_interval: 20",
        f"log_file: {tmp_path / 'agent.log'}",
        "process_config:", '  enabled: "true"', f"  log_file: {tmp_path / 'taskwatch.log'}",
        "  intervals:", "    process: 5", "    connections: 5",
        "  filters:", "    short_lived_processes:", "      enabled: false",
        "    short_lived_network_relations:", "      enabled: false", *extra]) + "\n")
    out = open(tmp_path / "tw.out", "w")
    proc = subprocess.Popen([str(TASKWATCH), "-config", str(conf), "-kelconfig", str(tmp_path / "none.conf")],
                            stdout=out, stderr=subprocess.STDOUT,
                            env=env_for(tmp_path, KEL_NETWORK_TRACING_ENABLED="true", **(env or {})))
    return proc, out


def stop(proc, out):
    if proc.poll() is None:
        proc.send_signal(signal.SIGTERM)
        try:
            proc.wait(timeout=15)
        except subprocess.TimeoutExpired:
            proc.kill()
    out.close()


def test_processes_connections_and_increments(tmp_path, pair):
    schema = Schema(tmp_path)
    gone = subprocess.Popen(["sleep", "1000"])
    with Receiver(script=[{"path": "/features", "responses": [{"status": 200,
                                                                "json": {"incremental-topology": True}}]}]) as rx:
        ps_before, ss_before = ps(), ss()
        proc, out = start_taskwatch(tmp_path, rx)
        born = None
        try:
            poll(lambda: groups(rx, schema, 12), 60, "a complete process snapshot")
            ps_after, ss_after = ps(), ss()
            snapshot = groups(rx, schema, 12)[0]
            # A sleeper ends and another starts after the first snapshot.
            gone.kill()
            gone.wait()
            born = subprocess.Popen(["sleep", "1000"])
            reported = {p.pid: p for m in snapshot for p in m.processes}
            # What lives in both samples (the same process: the same creation time).
            both = {pid for pid in set(ps_before) & set(ps_after) if ps_before[pid][3] == ps_after[pid][3]}
            for pid in both:
                ppid, user, args, created = ps_before[pid]
                plain = args.strip("[]")
                if any(re.search(b, plain) for b in BLACKLIST):
                    continue
                assert pid in reported, (pid, args)
                p = reported[pid]
                # A parent that ends in between hands its child to another one.
                assert p.command.ppid in (ppid, ps_after[pid][0]), (pid, args)
                assert p.user.name in (user, ps_after[pid][1]), (pid, args)
                assert p.createTime == created, (pid, args)
            for pid in (pair["server"], pair["client"]):
                assert "--password=********" in reported[pid].command.args
            assert all(m.hostName == "barhost" for m in snapshot)

            # Connections: every both-sample established row of a reported process.
            def conn_group():
                for g in groups(rx, schema, 22):
                    rows = {(c.pid, c.laddr.ip, c.laddr.port, c.raddr.ip, c.raddr.port): c
                            for m in g for c in m.connections}
                    if any(k[0] == pair["client"] for k in rows):
                        return rows
                return None
            poll(conn_group, 60, "the pair's connections")
            rows = conn_group()
            # A row alive before taskwatch started and after its group was read was alive when
            # the group was collected; one that closed in between (another test's) may be missing.
            ss_last = ss()
            for key in ss_before & ss_after & ss_last:
                if key[0] in reported:
                    assert key in rows, key
            client = [c for k, c in rows.items() if k[0] == pair["client"]]
            server = [c for k, c in rows.items() if k[0] == pair["server"] and c.raddr.port != 0]
            assert len(client) == 3 and len(server) == 3, (client, server)
            assert all(c.direction == 1 for c in client)
            assert all(c.direction == 2 for c in server)  # the wildcard listener's accepted row too
            for c in client + server:
                assert c.pidCreateTime == reported[c.pid].createTime
            first_port = pair["ports"][0]
            assert any(c.connectionIdentifier == f"out:barhost:127.0.0.1:barhost:127.0.0.1:{first_port}"
                       for c in client), [c.connectionIdentifier for c in client]

            # Increments: the ended sleeper is deleted, the new one updated a run after its first sighting.
            def commands():
                out = []
                for g in groups(rx, schema, 13):
                    out.extend(c for m in g for c in m.commands)
                return out
            poll(lambda: any(c.HasField("deleteProcess") and c.deleteProcess.pid == gone.pid for c in commands()),
                 30, "the deleted sleeper")
            poll(lambda: any(c.HasField("updateProcess") and c.updateProcess.pid == born.pid for c in commands()),
                 30, "the new sleeper")
            poll(lambda: len(groups(rx, schema, 12)) >= 2, 40, "a snapshot again after the refresh interval")

            # The five gauges; total_count is what was enumerated.
            names = {}
            for req in rx.requests(path_prefix="/api/v1/series"):
                for s in req.json().get("series", []):
                    names.setdefault(s["metric"], []).append(s)
            for g in ("containers.total_count", "processes.reported_count", "processes.total_count",
                      "processes.top_usage_count", "processes.white_listed_count"):
                assert "kelvane.taskwatch." + g in names, sorted(names)
            total = names["kelvane.taskwatch.processes.total_count"][0]
            value = total["points"][0][1]
            # Everything enumerated: at least what lives in both samples; other builds come and go.
            assert len(both) <= value <= len(set(ps_before) | set(ps_after)) + 100, (value, len(both))
            for req in rx.requests(path="/api/v1/collector"):
                assert b"hunter2" not in unpack(req)[2]
        finally:
            stop(proc, out)
            if born:
                born.kill()
                born.wait()
            if gone.poll() is None:
                gone.kill()


def test_check_command_rtprocess_and_connections(tmp_path, pair):
    with Receiver() as rx:
        conf = tmp_path / "kelvane.yaml"
        conf.write_text("\n".join([
            f"kel_url: {rx.url}", f'api_key: "{API_KEY}"', "hostname: barhost", "cloud_provider_metadata: []",
            "process_config:", '  enabled: "true"', "  filters:",
            "    short_lived_processes:", "      enabled: false", "    short_lived_network_relations:",
            "      enabled: false"]) + "\n")
        args = [str(TASKWATCH), "-config", str(conf), "-kelconfig", str(tmp_path / "none.conf"), "-check"]
        rt = subprocess.run(args + ["rtprocess"], capture_output=True, text=True, timeout=60, env=env_for(tmp_path))
        assert rt.returncode == 0, rt.stdout
        docs = parse_documents(rt.stdout)
        packages = len({l.split(":")[1].strip() for l in Path("/proc/cpuinfo").read_text().splitlines()
                        if l.startswith("physical id")}) or 1
        mem = next(int(l.split()[1]) * 1024 for l in Path("/proc/meminfo").read_text().splitlines()
                   if l.startswith("MemTotal:"))
        assert docs and all(d["numCpus"] == packages and d["totalMemory"] == mem for d in docs), docs[:1]
        cn = subprocess.run(args + ["connections"], capture_output=True, text=True, timeout=60,
                            env=env_for(tmp_path))
        assert cn.returncode == 0, cn.stdout
        conns = [c for d in parse_documents(cn.stdout) for c in d.get("connections", [])]
        mine = [c for c in conns if c["pid"] in (pair["server"], pair["client"]) and c["raddr"].get("port")]
        assert len(mine) == 6, mine


def parse_documents(text):
    """The JSON documents the check command prints after its heading."""
    body = text.split("Results for check", 1)[1].split("\n", 3)[3]
    docs, dec, i = [], json.JSONDecoder(), 0
    while i < len(body):
        if body[i].isspace():
            i += 1
            continue
        d, i = dec.raw_decode(body, i)
        docs.append(d)
    return docs


def test_two_endpoints_get_every_message_and_the_health_is_clear(tmp_path):
    key_b = "fedcba9876543210fedcba9876543210"
    with Receiver() as a, Receiver(script=[{"path": "/api/v1/collector", "status": 503}]) as b:
        conf = tmp_path / "kelvane.yaml"
        conf.write_text("\n".join([
            f"kel_url: {a.url}", f'api_key: "{API_KEY}"', "hostname: barhost", "cloud_provider_metadata: []",
            "process_config:", '  enabled: "true"', "  intervals:", "    process: 5",
            "  filters:", "    short_lived_processes:", "      enabled: false",
            "  additional_endpoints:", f'    "{b.url}":', f'      - "{key_b}"']) + "\n")
        started = int(time.time() * 1000)
        out = open(tmp_path / "tw.out", "w")
        proc = subprocess.Popen([str(TASKWATCH), "-config", str(conf), "-kelconfig", str(tmp_path / "none.conf")],
                                stdout=out, stderr=subprocess.STDOUT, env=env_for(tmp_path))
        try:
            # The 503s at the second endpoint leave the first unaffected.
            poll(lambda: len(a.requests(path="/api/v1/collector")) >= 2 and b.requests(path="/api/v1/collector"),
                 60, "posts at both endpoints")
            schema = Schema(tmp_path)
            for rx, key in ((a, API_KEY), (b, key_b)):
                req = rx.requests(path="/api/v1/collector")[0]
                assert req.header("kel-api-key") == key
                assert req.header("content-encoding") == "x-zip"
                raw = req.raw_body
                assert raw[:4] == bytes.fromhex("03020c00") and raw[4:8] == bytes(4)
                assert started <= int.from_bytes(raw[8:16], "big") <= int(time.time() * 1000)
                t, _, body = unpack(req)
                assert schema.decode("CollectorProc", body).hostName == "barhost"

            def clear():
                for req in a.requests(path_prefix="/intake/"):
                    text = req.body.decode(errors="replace")
                    if ("urn:health:kelvane-taskwatch:barhost" in text and '"CLEAR"' in text
                            and '"runs"' in text and '"process"' in text):
                        return True
                return False
            poll(clear, 60, "the process check's CLEAR health state at /intake/")
        finally:
            stop(proc, out)



def test_container_processes_carry_their_container_id_through_the_yaml_proxy(tmp_path, tinyproxy):
    """On a Cloud Foundry cell (the Garden stand-in listing a private
    engine's container by its ID), a process started in that container is
    reported with the container's ID; the collector posts go through the
    proxy that only kelvane.yaml names (tinyproxy's log holds them)."""
    sys.path.insert(0, str(SOURCE / "test"))
    from docker_engine import private_engine, require_engine  # noqa: E402
    from garden_standin import GardenStandin  # noqa: E402
    require_engine()
    port, proxy_log = tinyproxy
    schema = Schema(tmp_path)
    sock = Path(tempfile.mkdtemp(prefix="gd", dir="/tmp")) / "garden.sock"
    with private_engine() as engine, Receiver() as rx, GardenStandin(sock) as garden:
        cid = engine.run(f"twc-{os.getpid()}", cmd="sleep 100000")
        pid = engine.inspect(cid)["State"]["Pid"]
        assert pid > 0
        garden.set_containers({cid: {"State": "active"}})
        proc, out = start_taskwatch(tmp_path, rx, extra=["proxy:", f"  http: http://127.0.0.1:{port}",
                                                          "cloud_foundry: true",
                                                          "cloud_foundry_garden:", "  listen_network: unix",
                                                          f"  listen_address: {sock}"],
                                    env={"DOCKER_HOST": engine.host})
        try:
            def in_container():
                for group in groups(rx, schema, 12):
                    for m in group:
                        for p in m.processes:
                            if p.pid == pid and p.containerId:
                                return p.containerId
                return None
            assert poll(in_container, 90, "the container's process with its container ID") == cid
            assert garden.count("/containers") >= 1
            posts = rx.requests(path="/api/v1/collector")
            assert posts and all("tinyproxy" in (r.header("Via") or "") for r in posts), \
                [r.header("Via") for r in posts]
            poll(lambda: "/api/v1/collector" in proxy_log.read_text(errors="replace"), 30, "the proxy's log line")
        except BaseException:
            out.flush()
            print((tmp_path / "tw.out").read_text(errors="replace")[-6000:])
            raise
        finally:
            stop(proc, out)
