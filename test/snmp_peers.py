"""SNMP peers for tests: snmpsim recordings and a private snmpd, on
loopback addresses (127.0.0.x) and ports of their own.

    sim = SnmpSim({"public": RECORDS}, endpoints=[("127.0.0.2", port)]).start()
    ...
    sim.stop()

snmpsimd drops to nobody/nogroup, so its folders live in a world-readable
temporary folder of their own (pytest's tmp_path is private to root).
"""

import os
import shutil
import signal
import socket
import subprocess
import tempfile
import time

from ports import free_port
from programs import stop_program
# The suite's time factor (a sanitizer build's tests set it): every wait
# below is multiplied by it, as tools/receiver_client.py's poll() is.
from receiver_client import TIME_FACTOR  # tools/, on the path through conftest.py

SNMPSIMD = shutil.which("snmpsimd") or "/usr/bin/snmpsimd"
SNMPD = shutil.which("snmpd") or "/usr/sbin/snmpd"


def free_udp_port(host="127.0.0.1"):
    """A UDP port free on host, leased to this process (ports.py)."""
    return free_port(socket.SOCK_DGRAM, host)


def snmpget(host, port, oids, args=("-v2c", "-c", "public"), timeout=1, retries=0, prefix=()):
    """`prefix`: the command snmpget runs under (nsenter into a container's network, say)."""
    r = subprocess.run([*prefix, "snmpget", *args, "-On", "-t", str(timeout), "-r", str(retries), f"{host}:{port}",
                        *oids], capture_output=True, text=True)
    return r.returncode, r.stdout


def wait_for(check, timeout, what):
    timeout *= TIME_FACTOR
    deadline = time.monotonic() + timeout
    while True:
        if check():
            return
        if time.monotonic() > deadline:
            raise TimeoutError(f"timed out waiting for {what}")
        time.sleep(0.1)


class SnmpSim:
    def __init__(self, recordings, endpoints, v3_users=(), probe=None):
        self.recordings = recordings
        self.endpoints = list(endpoints)
        self.v3_users = list(v3_users)
        self.probe = probe or (lambda h, p: snmpget(h, p, ["1.3.6.1.2.1.1.2.0"],
                                                    ("-v2c", "-c", next(iter(recordings))))[0] == 0)
        self.root = None
        self.proc = None

    def start(self):
        self.root = tempfile.mkdtemp(prefix="kelvane-snmpsim-")
        os.chmod(self.root, 0o755)
        data, cache = os.path.join(self.root, "data"), os.path.join(self.root, "cache")
        os.mkdir(data, 0o755)
        os.mkdir(cache)
        os.chmod(cache, 0o777)
        for name, text in self.recordings.items():
            with open(os.path.join(data, name + ".snmprec"), "w") as f:
                f.write(text)
            os.chmod(os.path.join(data, name + ".snmprec"), 0o644)
        args = [SNMPSIMD, "--process-user=nobody", "--process-group=nogroup", f"--data-dir={data}",
                f"--cache-dir={cache}", "--logging-method=file:" + os.path.join(cache, "log")]
        for u in self.v3_users:
            args += [f"--v3-user={u['user']}"]
            if u.get("auth_key"):
                args += [f"--v3-auth-key={u['auth_key']}", f"--v3-auth-proto={u['auth_proto']}"]
            if u.get("priv_key"):
                args += [f"--v3-priv-key={u['priv_key']}", f"--v3-priv-proto={u['priv_proto']}"]
        for host, port in self.endpoints:
            args.append(f"--agent-udpv4-endpoint={host}:{port}")
        self.out = open(os.path.join(self.root, "out"), "w")
        self.proc = subprocess.Popen(args, stdout=self.out, stderr=subprocess.STDOUT, start_new_session=True)
        host, port = self.endpoints[0]
        wait_for(lambda: self.proc.poll() is not None or self.probe(host, port), 60, "snmpsimd")
        if self.proc.poll() is not None:
            raise RuntimeError("snmpsimd exited: " + open(os.path.join(self.root, "out")).read())
        return self

    def stop(self):
        if self.proc:
            stop_program(self.proc, signal.SIGTERM, 10)
        if self.root:
            shutil.rmtree(self.root, ignore_errors=True)
            self.root = None


class Snmpd:
    """A private snmpd on one loopback port, with real interface tables;
    `prefix` is the command it runs under (["nsenter", "-t", pid, "-n"]: on
    the loopback of a container's network)."""

    def __init__(self, host, port, extra_conf="", prefix=()):
        self.host, self.port, self.extra, self.prefix = host, port, extra_conf, list(prefix)
        self.proc = None

    def start(self, workdir):
        self.dir = workdir
        os.makedirs(os.path.join(workdir, "persist"), exist_ok=True)
        conf = os.path.join(workdir, "snmpd.conf")
        with open(conf, "w") as f:
            f.write(f"agentAddress udp:{self.host}:{self.port}\nrocommunity public 127.0.0.0/8\n"
                    f"sysServices 72\nsysObjectID .1.3.6.1.4.1.8072.3.2.10\n{self.extra}")
        env = dict(os.environ, SNMP_PERSISTENT_DIR=os.path.join(workdir, "persist"))
        self.proc = subprocess.Popen([*self.prefix, SNMPD, "-f", "-C", "-c", conf, "-Lf", os.path.join(workdir, "snmpd.log"),
                                      "-p", os.path.join(workdir, "snmpd.pid"), "-I", "-smux"],
                                     env=env, stdout=subprocess.DEVNULL, stderr=subprocess.STDOUT,
                                     start_new_session=True)
        wait_for(lambda: self.proc.poll() is not None or snmpget(self.host, self.port, ["1.3.6.1.2.1.1.7.0"],
                                                                 prefix=self.prefix)[0] == 0, 30, "snmpd")
        if self.proc.poll() is not None:
            raise RuntimeError("snmpd exited: " + open(os.path.join(workdir, "snmpd.log")).read())
        return self

    def stop(self):
        if self.proc:
            stop_program(self.proc, signal.SIGTERM, 10)
