"""End-to-end test of the built-in host checks: `agent run` with conf.d
files for the six system checks and two NTP checks (the SNTP responder of
this folder at +75 s, and a silent port; chronyd of its own when installed)
against the local test receiver.

It needs the collector and the conf.d file provider in `agent run`; ctest
keeps it disabled (label "needs-collector") until they are part of the
agent."""

import json
import os
import signal
import socket
import subprocess
import sys
import time
import urllib.request
from pathlib import Path

import pytest

SOURCE = Path(os.environ.get("KELVANE_SOURCE", Path(__file__).resolve().parents[1]))
BIN = Path(os.environ.get("KELVANE_BIN", SOURCE / "build" / "bin"))
AGENT = BIN / "agent"
sys.path.insert(0, str(SOURCE / "tools"))

from receiver_client import Receiver, poll, received_service_checks  # noqa: E402
from ports import free_port  # noqa: E402,F401
from programs import stop_program  # noqa: E402

API_KEY = "0123456789abcdef0123456789abcdef"
OPENER = urllib.request.build_opener(urllib.request.ProxyHandler({}))
CHRONYD = next((p for p in (os.environ.get("KELVANE_CHRONYD", ""), "/usr/sbin/chronyd",
                            "/opt/kelvane-deps/chrony/usr/sbin/chronyd") if p and os.access(p, os.X_OK)), None)

pytestmark = pytest.mark.skipif(not AGENT.exists(), reason=f"{AGENT} is not built")


class Child:
    def __init__(self, args, out_path, **kw):
        self.out_path = out_path
        self.out = open(out_path, "w")
        self.proc = subprocess.Popen(args, stdout=self.out, stderr=subprocess.STDOUT, **kw)

    def output(self):
        return self.out_path.read_text(errors="replace")

    def stop(self):
        try:
            stop_program(self.proc, signal.SIGTERM, 30)
        finally:
            self.out.close()


def start_responder(tmp_path, name, mode, offset):
    port_file = tmp_path / f"{name}.port"
    child = Child([sys.executable, str(SOURCE / "test" / "sntp_responder.py"), "--mode", mode, "--offset",
                   str(offset), "--port-file", str(port_file)], tmp_path / f"{name}.out")
    poll(lambda: port_file.exists() or child.proc.poll() is not None, 20, f"{name} responder")
    return child, int(port_file.read_text())


def start_chronyd(tmp_path):
    port = free_port(socket.SOCK_DGRAM)
    conf = tmp_path / "chrony.conf"
    conf.write_text(f"port {port}\nbindaddress 127.0.0.1\nallow 127.0.0.1\nlocal stratum 8\ncmdport 0\n"
                    f"pidfile {tmp_path}/chronyd.pid\nbindcmdaddress {tmp_path}/chronyd.sock\n")
    return Child([CHRONYD, "-x", "-d", "-u", "root", "-f", str(conf)], tmp_path / "chronyd.out"), port


def write_confd(confd, checks):
    for name, instances in checks.items():
        d = confd / f"{name}.d"
        d.mkdir(parents=True, exist_ok=True)
        (d / "conf.yaml").write_text("init_config:\n\ninstances:\n" + "".join(
            "  - " + json.dumps(i) + "\n" for i in instances))


def gauges(rx):
    """Every point received: (metric, value, tags). A series carries its
    "device:" tag in its own "device" field; it is put back among the tags."""
    out = []
    for req in rx.requests(path="/api/v1/series"):
        for s in req.json()["series"]:
            tags = list(s.get("tags") or [])
            if s.get("device"):
                tags.append("device:" + s["device"])
            for _, v in s["points"]:
                out.append((s["metric"], v, tags))
    return out


def service_checks(rx):
    return received_service_checks(rx)


def last(points, metric, tag=None):
    vals = [v for m, v, t in points if m == metric and (tag is None or tag in t)]
    return vals[-1] if vals else None


def fixed_disks():
    """The whole disks and partitions of /proc/diskstats that the agent treats as fixed."""
    out = []
    for line in Path("/proc/diskstats").read_text().splitlines():
        name = line.split()[2]
        if name.startswith(("loop", "ram", "zram", "sr", "nbd", "rbd")):
            continue
        dev = Path("/sys/class/block") / name
        if not dev.exists():
            continue
        disk = dev.resolve().parent if (dev / "partition").exists() else dev
        if (disk / "removable").exists() and (disk / "removable").read_text().strip() == "1":
            continue
        out.append(name)
    return out


def test_host_checks_reach_the_receiver(tmp_path):
    children = []
    try:
        slow, slow_port = start_responder(tmp_path, "slow", "normal", 75)
        silent, silent_port = start_responder(tmp_path, "silent", "silent", 0)
        children += [slow, silent]
        ntp = [{"hosts": ["127.0.0.1"], "port": slow_port, "timeout": 1, "min_collection_interval": 5,
                "tags": ["peer:responder"]},
               {"hosts": ["127.0.0.1"], "port": silent_port, "timeout": 1, "min_collection_interval": 5,
                "tags": ["peer:silent"]}]
        if CHRONYD:
            chrony, chrony_port = start_chronyd(tmp_path)
            children.append(chrony)
            ntp.append({"hosts": ["127.0.0.1"], "port": chrony_port, "timeout": 1, "min_collection_interval": 5,
                        "tags": ["peer:chronyd"]})
        confd = tmp_path / "conf.d"
        system = {name: [{"min_collection_interval": 5}]
                  for name in ("cpu", "memory", "io", "file_handle", "uptime", "winproc")}
        write_confd(confd, {**system, "ntp": ntp})

        with Receiver() as rx:
            expvar_port = free_port()
            settings = {"hostname": "e2e-host", "api_key": API_KEY, "log_file": str(tmp_path / "agent.log"),
                        "run_path": str(tmp_path), "expvar_port": str(expvar_port),
                        "cmd_port": free_port(),
                        "zepstatsd_port": free_port(socket.SOCK_DGRAM), "kel_url": rx.url,
                        "confd_path": str(confd), "enable_payloads.service_checks": True,
                        "cloud_provider_metadata": []}
            conf = tmp_path / "conf"
            conf.mkdir()
            (conf / "kelvane.yaml").write_text("".join(f"{k}: {json.dumps(v)}\n" for k, v in settings.items()))
            env = {k: v for k, v in os.environ.items() if not k.startswith("KEL_")}
            env["KELVANE_SERVICE_ROOT"] = str(tmp_path / "services")
            agent = Child([str(AGENT), "-c", str(conf), "run"], tmp_path / "agent.out", env=env)
            children.append(agent)

            wanted = ["system.cpu.user", "system.cpu.system", "system.cpu.idle", "system.cpu.interrupt",
                      "system.cpu.iowait", "system.cpu.stolen", "system.cpu.guest", "system.cpu.num_cores", "system.mem.total", "system.mem.pct_usable", "system.swap.total",
                      "system.fs.file_handles.in_use", "system.uptime", "system.proc.count",
                      "system.proc.queue_length", "ntp.offset"]

            def complete():
                names = {m for m, _, _ in gauges(rx)}
                return all(w in names for w in wanted) and any(m.startswith("system.io.") for m in names)

            poll(complete, 60, "host check series")
            points = gauges(rx)
            shares = ("system.cpu.user", "system.cpu.system", "system.cpu.idle", "system.cpu.interrupt",
                      "system.cpu.iowait", "system.cpu.stolen")
            for m in shares + ("system.cpu.guest",):
                assert 0 <= last(points, m) <= 100, (m, last(points, m))
            # The kernel's times apart: together they are the whole (guest
            # time is inside user time).
            assert abs(sum(last(points, m) for m in shares) - 100) < 2, {m: last(points, m) for m in shares}
            cpuinfo = Path("/proc/cpuinfo").read_text()
            assert last(points, "system.cpu.num_cores") == sum(
                1 for line in cpuinfo.splitlines() if line.split(":")[0].strip() == "processor")
            meminfo = {line.split(":")[0]: int(line.split()[1]) for line in Path("/proc/meminfo").read_text()
                       .splitlines()}
            assert abs(last(points, "system.mem.total") - meminfo["MemTotal"] / 1024) < 1
            assert 0 <= last(points, "system.mem.pct_usable") <= 1
            # The swap space's figures, not the commit charge's.
            assert abs(last(points, "system.swap.total") - meminfo["SwapTotal"] / 1024) < 1
            assert last(points, "system.swap.used") <= last(points, "system.swap.total") + 1
            assert last(points, "system.fs.file_handles.in_use") > 0
            uptime = float(Path("/proc/uptime").read_text().split()[0])
            assert abs(last(points, "system.uptime") - uptime) < 120
            assert last(points, "system.proc.count") > 0
            assert last(points, "system.proc.queue_length") >= 0
            io_devices = {t[len("device:"):] for m, _, tags in points if m.startswith("system.io.")
                          for t in tags if t.startswith("device:")}
            assert io_devices, "no system.io.* series tagged device:"
            assert io_devices <= set(fixed_disks()), io_devices
            assert "_Total" not in io_devices

            assert abs(last(points, "ntp.offset", "peer:responder") - 75) < 1

            def ntp_checks():
                return [c for c in service_checks(rx) if c.get("check") == "ntp.in_sync"]

            def by_peer():
                out = {}
                for c in ntp_checks():
                    for t in c.get("tags") or []:
                        if t.startswith("peer:"):
                            out[t] = c
                return out

            poll(lambda: {"peer:responder", "peer:silent"} <= set(by_peer()), 60, "ntp.in_sync of both peers")
            checks = by_peer()
            slow_check = checks["peer:responder"]
            assert slow_check["status"] == 2
            assert "is higher than offset threshold (60 secs)" in slow_check["message"]
            assert slow_check["message"].startswith("Offset ")
            silent_check = checks["peer:silent"]
            assert silent_check["status"] == 3
            assert silent_check.get("message", "") == ""
            if CHRONYD:
                poll(lambda: last(gauges(rx), "ntp.offset", "peer:chronyd") is not None, 60, "chronyd offset")
                assert abs(last(gauges(rx), "ntp.offset", "peer:chronyd")) < 0.5

            with OPENER.open(f"http://127.0.0.1:{expvar_port}/debug/vars", timeout=10) as resp:
                page = json.load(resp)
            # Several NTP instances overwrite each other's published offset.
            assert "ntpOffset" in page
            if not CHRONYD:
                assert abs(page["ntpOffset"] - 75) < 1
    finally:
        for c in reversed(children):
            c.stop()
