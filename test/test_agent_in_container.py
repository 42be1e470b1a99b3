"""The agent as users deploy it: in a container of a private Docker engine,
from an image of the built programs and the libraries they load, with the
host's /proc and /sys/fs/cgroup mounted read-only under /host/ and the
engine's socket mounted; process, mount and network namespaces of its own
(`--network none`): the test receiver is relayed to the container's own
loopback, at the port it has on the host's. No setting names the host's
folders: DOCKER_KEL_AGENT and /host/proc give the defaults. Its container
figures are compared with the cgroup files and with the same agent run on
the host, side by side on the same engine. The status page's and the host
payload's operating system are the host's, from its /etc and
/usr/lib/os-release mounted under /host/, never the image's. In an image of the agent alone
(`--network none`), a flare and an SNMP check against an snmpd on the
container's own loopback: the libraries they call are in the image because
the agent links them."""

import contextlib
import json
import os
import subprocess
import sys
import zipfile
from pathlib import Path

import pytest

from docker_engine import loopback_relay, poll, private_engine, require_engine  # noqa: F401
import test_container_checks as cc
from test_agent import AGENT, BIN, Running, env_for, write_config
from snmp_peers import SNMPD, Snmpd

SOURCE = Path(__file__).resolve().parents[1]
sys.path.insert(0, str(SOURCE / "tools"))
from receiver_client import Receiver  # noqa: E402

pytestmark = pytest.mark.skipif(not AGENT.exists(), reason=f"{AGENT} is not built")

IMAGE = "kelagent:1"


def agent_programs():
    """The agent and the modules it loads from beside itself."""
    return [AGENT] + sorted(p for p in BIN.iterdir() if p.is_file() and ".so" in p.name)


def agent_config(tmp_path, rx):
    confd = tmp_path / "conf.d"
    cc.write_confd(confd, {"docker": {"min_collection_interval": 5},
                           "container": {"min_collection_interval": 5}})
    conf, _ = write_config(tmp_path, hostname=cc.HOST, kel_url=rx.url, confd_path=str(confd),
                           cloud_provider_metadata=[])
    return conf


def run_in_container(engine, tmp_path, conf):
    """`agent run` in a container of its own network; the test's folder at
    its own path inside."""
    return engine.out(
        "run", "-d", "--name", f"kelagent-{os.getpid()}", "--label", "kelvane.test=1", "--network", "none",
        "-e", "DOCKER_KEL_AGENT=true", "-e", "DOCKER_HOST=unix:///var/run/docker.sock",
        "-v", "/proc:/host/proc:ro", "-v", "/sys/fs/cgroup:/host/sys/fs/cgroup:ro",
        "-v", f"{engine.sock}:/var/run/docker.sock", "-v", f"{tmp_path}:{tmp_path}",
        IMAGE, str(AGENT), "-c", str(conf), "run")


def figures(points, name):
    """metric -> last value, for the container `name`."""
    out = {}
    for m, v, tags in points:
        if f"container_name:{name}" in tags:
            out[m] = v
    return out


def test_agent_in_a_container_reports_what_the_host_agent_reports(tmp_path):
    require_engine()
    with private_engine() as engine:
        busy = engine.run("kic-busy", cmd="while :; do :; done",
                          extra=("--cpus", "0.5", "--memory", "64m", "--pids-limit", "50"))
        cpu = cc.CpuRecord(busy)
        # A process `docker exec` starts is the container's, though not its main process's descendant.
        engine.cli("exec", "-d", busy, "sleep", "100000")
        engine.run("kic-idle", extra=("--memory", "32m"))
        engine.import_programs(IMAGE, agent_programs())
        inside_dir, host_dir = tmp_path / "inside", tmp_path / "host"
        inside_dir.mkdir()
        host_dir.mkdir()
        with Receiver() as inside_rx, Receiver() as host_rx, contextlib.ExitStack() as relay:
            agent_cid = run_in_container(engine, inside_dir, agent_config(inside_dir, inside_rx))
            relay.enter_context(loopback_relay(engine.inspect(agent_cid)["State"]["Pid"], inside_rx.port))
            host = Running(host_dir, agent_config(host_dir, host_rx), env=env_for(host_dir, DOCKER_HOST=engine.host))
            try:
                def both_report():
                    ins, out = cc.series(inside_rx), cc.series(host_rx)
                    return all(cc.last(p, m, "container_name:kic-busy") is not None
                               for p in (ins, out) for m in ("docker.cpu.usage", "docker.mem.rss",
                                                             "container.memory.usage"))

                poll(both_report, 120, "docker.cpu.usage and the memory series from both agents")
                ins, out = cc.series(inside_rx), cc.series(host_rx)
                rates = cpu.rates()
                for p in (ins, out):
                    usage = cc.last(p, "docker.cpu.usage", "container_name:kic-busy")
                    assert rates and min(abs(usage - r) for r in rates) < 5, (usage, min(rates), max(rates))
                    assert cc.last(p, "docker.cpu.usage", "container_name:kic-idle") < 5
                    assert cc.last(p, "docker.mem.limit", "container_name:kic-busy") == 67108864
                    assert cc.last(p, "docker.mem.limit", "container_name:kic-idle") == 33554432
                    assert cc.last(p, "docker.thread.limit", "container_name:kic-busy") == 50
                    assert cc.last(p, "container.memory.limit", "runtime:docker",
                                   "container_name:kic-busy") == 67108864
                    rss = cc.memory_stat(busy, "rss")
                    assert abs(cc.last(p, "docker.mem.rss", "container_name:kic-busy") - rss) <= 0.1 * rss + 8192
                    assert cc.last(p, "docker.thread.count", "container_name:kic-busy") == int(
                        cc.cgroup("pids", busy, "pids.current"))
                # The same series from both, for every container.
                for name in ("kic-busy", "kic-idle"):
                    inside_names = {m for m in figures(ins, name) if m.startswith(("docker.", "container."))}
                    host_names = {m for m in figures(out, name) if m.startswith(("docker.", "container."))}
                    assert inside_names == host_names, (name, inside_names ^ host_names)
                # Counted over the same processes (the exec'd one too), by the host's IDs.
                fds = [figures(p, "kic-busy")["docker.container.open_fds"] for p in (ins, out)]
                assert fds[0] == fds[1] > 0, fds
                logs = engine.out("logs", agent_cid)
                assert "does not exist: no container figure" not in logs
                print(json.dumps({"inside": figures(ins, "kic-busy"), "host": figures(out, "kic-busy"),
                                  "cgroup_rates": [min(rates), max(rates)]}, indent=1, sort_keys=True))
            except BaseException:
                print(engine.cli("logs", agent_cid, check=False).stdout.decode(errors="replace")[-6000:])
                print(host.output()[-4000:])
                raise
            finally:
                host.stop()
                engine.cli("rm", "-f", agent_cid, check=False)
                cpu.close()


def test_a_missing_root_warns_once_and_gives_no_figure(tmp_path):
    """container_proc_root naming a folder that does not exist: one warning
    naming the key and the path, no docker.cpu or docker.mem point (never a
    zero), and the engine's own figures still sent."""
    require_engine()
    missing = tmp_path / "nowhere" / "proc"
    with private_engine() as engine, Receiver() as rx:
        engine.run("kic-lone")
        confd = tmp_path / "conf.d"
        cc.write_confd(confd, {"docker": {"min_collection_interval": 2}})
        conf, _ = write_config(tmp_path, hostname=cc.HOST, kel_url=rx.url, confd_path=str(confd),
                               cloud_provider_metadata=[], container_proc_root=str(missing),
                               log_level="info")
        running = Running(tmp_path, conf, env=env_for(tmp_path, DOCKER_HOST=engine.host))
        try:
            poll(lambda: len([1 for m, _, t in cc.series(rx) if m == "docker.containers.running"]) >= 2, 90,
                 "two runs of the docker check")
            names = {m for m, _, t in cc.series(rx) if "container_name:kic-lone" in t}
            assert not {n for n in names if n.startswith(("docker.cpu.", "docker.mem."))}, names
            log = (tmp_path / "agent.log").read_text(errors="replace")
            warning = f'container_proc_root is "{missing}", which does not exist'
            assert log.count(warning) == 1, log[-4000:]
        finally:
            running.stop()


STRIPPED_ENV = ["Stripped out", "See runtime_config_dump.yaml for consolidated configuration",
                "and envvars.log for whitelisted envvars if found"]


@pytest.mark.parametrize("cgroupns", ["host", "private"])
def test_a_flare_in_the_agents_container_holds_its_own_inspection(tmp_path, cgroupns):
    """`agent flare --local` in the agent's own container (DOCKER_KEL_AGENT
    set, the engine's socket mounted, as users deploy it): the container's
    inspection, its environment replaced by a note and its image ID by the
    image's name, one tab per level; the container list holds it too. In a
    control group namespace of its own (the engine's default on cgroup v2)
    the container's groups show no ID: the agent still finds its own."""
    require_engine()
    conf, _ = write_config(tmp_path, cloud_provider_metadata=[])
    out = tmp_path / "out"
    out.mkdir()
    marker = "a-value-only-in-the-environment"
    env = ["-e", f"KELVANE_SERVICE_ROOT={tmp_path / 'services'}", "-e", f"TMPDIR={out}"]
    with private_engine() as engine:
        engine.import_programs(IMAGE, agent_programs())
        cid = engine.out("run", "-d", "--name", f"kelself-{os.getpid()}", "--label", "kelvane.test=1",
                         "--network", "none", "--cgroupns", cgroupns, *env, "-e", "DOCKER_KEL_AGENT=true",
                         "-e", "DOCKER_HOST=unix:///var/run/docker.sock", "-e", f"FLARE_MARKER={marker}",
                         "-v", "/proc:/host/proc:ro", "-v", "/sys/fs/cgroup:/host/sys/fs/cgroup:ro",
                         "-v", f"{engine.sock}:/var/run/docker.sock", "-v", f"{tmp_path}:{tmp_path}",
                         IMAGE, str(AGENT), "-c", str(conf), "run")
        try:
            flare = engine.cli("exec", "-i", *env, cid, str(AGENT), "-c", str(conf), "flare", "--local", "-e",
                               "me@example.com", input=b"n\n", check=False, timeout=180)
            said = flare.stdout.decode(errors="replace") + flare.stderr.decode(errors="replace")
            assert flare.returncode == 0, said
            archives = sorted(out.glob("zephrel-agent-*.zip"))
            assert len(archives) == 1, said
            with zipfile.ZipFile(archives[0]) as z:
                names = z.namelist()
                assert "e2e-host/docker_inspect.log" in names and "e2e-host/docker_ps.log" in names, (names, said)
                text = z.read("e2e-host/docker_inspect.log").decode()
                ps = z.read("e2e-host/docker_ps.log").decode()
        except BaseException:
            print(engine.cli("logs", cid, check=False).stdout.decode(errors="replace")[-4000:])
            raise
        finally:
            engine.cli("rm", "-f", cid, check=False)
    assert text.startswith('{\n\t"Id": "' + cid + '",\n'), text[:200]
    assert '\n\t\t"Env": [\n\t\t\t"Stripped out",\n' in text, text
    doc = json.loads(text)
    assert doc["Id"] == cid
    assert doc["Config"]["Env"] == STRIPPED_ENV
    assert doc["Image"] == IMAGE, doc["Image"]  # the engine gives the image's ID here
    assert marker not in text
    assert any(line.split()[:2] == [cid[:12], IMAGE] for line in ps.splitlines()), ps


def os_release(path):
    """PRETTY_NAME and VERSION_ID of an os-release file."""
    fields = {}
    for line in Path(path).read_text().splitlines():
        k, sep, v = line.partition("=")
        if sep:
            fields[k] = v.strip().strip('"').strip()
    return [fields.get("PRETTY_NAME", ""), fields.get("VERSION_ID", "")]


IMAGE_OS = 'PRETTY_NAME="Agent Image OS 1"\nID=imageos\nVERSION_ID="1"\n'


def test_the_status_page_and_the_payload_name_the_hosts_os(tmp_path):
    """In an image with an os-release of its own (/etc/os-release a link to
    ../usr/lib/os-release, as in Debian's), with the README's mounts: the
    host's /etc alone leaves the platform out where the host's os-release is
    that same link (one warning), with /usr/lib/os-release too it is the
    host's; the host payload's "nixV" says the same, and never the image's."""
    require_engine()
    host_os = os_release("/usr/lib/os-release" if Path("/usr/lib/os-release").exists() else "/etc/os-release")
    host_link = os.path.islink("/etc/os-release") and "usr/lib/os-release" in os.readlink("/etc/os-release")
    image = "kelagent-os:1"
    mounts = {"etc": ["-v", "/etc:/host/etc:ro"],
              "etc-and-usr-lib": ["-v", "/etc:/host/etc:ro", "-v", "/usr/lib/os-release:/host/usr/lib/os-release:ro"]}
    with private_engine() as engine:
        engine.import_programs(image, agent_programs(), files={"usr/lib/os-release": IMAGE_OS},
                               links={"etc/os-release": "../usr/lib/os-release"})
        for name, extra in mounts.items():
            d = tmp_path / name
            d.mkdir()
            conf, _ = write_config(d, cloud_provider_metadata=[], log_level="info")
            env = ["-e", f"KELVANE_SERVICE_ROOT={d / 'services'}"]
            cid = engine.out("run", "-d", "--name", f"kelos-{name}-{os.getpid()}", "--label", "kelvane.test=1",
                             "--network", "none", "-e", "DOCKER_KEL_AGENT=true", *env, "-v", "/proc:/host/proc:ro",
                             *extra, "-v", f"{d}:{d}", image, str(AGENT), "-c", str(conf), "run")
            try:
                got = {}

                def status():
                    r = engine.cli("exec", *env, cid, str(AGENT), "-c", str(conf), "status", "--json", check=False)
                    if r.returncode == 0:
                        got["record"] = json.loads(r.stdout)
                    return "record" in got

                poll(status, 60, "the agent's status in its container")
                hi, nix = got["record"]["hostinfo"], got["record"]["metadata"]["systemStats"]["nixV"]
                assert hi["procs"] > 0 and hi["bootTime"] > 0, hi
                log = (d / "agent.log").read_text(errors="replace")
                if name == "etc" and host_link:
                    assert not {"platform", "platformFamily", "platformVersion"} & hi.keys(), (hi.get("platform"), nix)
                    assert nix == ["", ""], nix
                    assert log.count("No os-release of the host can be read in /host") == 1, log[-3000:]
                else:
                    assert [hi["platform"], hi["platformVersion"]] == host_os == nix, (hi, nix)
                    assert "No os-release" not in log, log[-3000:]
                assert "Agent Image OS" not in json.dumps(got["record"])
            except BaseException:
                print(engine.cli("logs", cid, check=False).stdout.decode(errors="replace")[-4000:])
                raise
            finally:
                engine.cli("rm", "-f", cid, check=False)


def test_the_image_holds_what_a_flare_and_an_snmp_check_need(tmp_path):
    """The image is the agent and what `ldd` lists for it; net-snmp, libzip
    and LMDB must be among them, and libsystemd (the event log) and
    libprofiler (CPU profiles): a library opened by file name at its first
    use is not, and the flare, the check and those fail there."""
    require_engine()
    if not os.access(SNMPD, os.X_OK):
        pytest.skip("snmpd is not installed")
    needed = subprocess.run(["ldd", str(AGENT)], capture_output=True, text=True, check=True).stdout
    for lib in ("libnetsnmp.so", "libzip.so", "liblmdb.so", "libsystemd.so", "libprofiler.so"):
        assert lib in needed, (lib, needed)
    confd = tmp_path / "conf.d"
    (confd / "snmp.d" / "profiles").mkdir(parents=True)
    port = 1161  # the container's own loopback: any port is free there
    instance = {"ip_address": "127.0.0.1", "port": port, "community_string": "public", "timeout": 1, "retries": 0,
                "collect_device_metadata": False,
                "metrics": [{"symbol": {"OID": "1.3.6.1.2.1.1.7.0", "name": "sysServices"}}]}
    (confd / "snmp.d" / "conf.yaml").write_text(json.dumps({"init_config": {}, "instances": [instance]}))
    conf, _ = write_config(tmp_path, confd_path=str(confd), cloud_provider_metadata=[])
    out = tmp_path / "out"
    out.mkdir()
    env = ["-e", f"KELVANE_SERVICE_ROOT={tmp_path / 'services'}", "-e", f"TMPDIR={out}"]
    with private_engine() as engine:
        engine.import_programs(IMAGE, agent_programs())
        cid = engine.out("run", "-d", "--name", f"kelflare-{os.getpid()}", "--label", "kelvane.test=1",
                         "--network", "none", *env, "-v", f"{tmp_path}:{tmp_path}", IMAGE,
                         str(AGENT), "-c", str(conf), "run")
        snmpd = None
        try:
            pid = str(engine.inspect(cid)["State"]["Pid"])
            snmpd = Snmpd("127.0.0.1", port, prefix=["nsenter", "-t", pid, "-n"]).start(str(tmp_path / "snmpd"))

            check = engine.cli("exec", *env, cid, str(AGENT), "-c", str(conf), "check", "snmp", "--json",
                               check=False, timeout=120)
            text = check.stdout.decode(errors="replace")
            assert check.returncode == 0, text + check.stderr.decode(errors="replace")
            doc = json.loads(text[text.index("=== JSON ===\n") + len("=== JSON ===\n"):])
            metrics = {m["metric"]: m["points"][0][1] for m in doc[0]["aggregator"]["metrics"]}
            assert metrics.get("snmp.sysServices") == 72, metrics

            flare = engine.cli("exec", "-i", *env, cid, str(AGENT), "-c", str(conf), "flare", "--local", "-e",
                               "me@example.com", input=b"n\n", check=False, timeout=180)
            said = flare.stdout.decode(errors="replace") + flare.stderr.decode(errors="replace")
            assert flare.returncode == 0, said
            archives = sorted(out.glob("zephrel-agent-*.zip"))
            assert len(archives) == 1 and f"Aborting. (You can still use {archives[0]})" in said, said
            with zipfile.ZipFile(archives[0]) as z:
                assert z.testzip() is None
                assert "e2e-host/etc/kelvane.yaml" in z.namelist(), z.namelist()
        except BaseException:
            print(engine.cli("logs", cid, check=False).stdout.decode(errors="replace")[-4000:])
            raise
        finally:
            if snmpd is not None:
                snmpd.stop()
            engine.cli("rm", "-f", cid, check=False)
