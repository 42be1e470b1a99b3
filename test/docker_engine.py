"""A private Docker engine for end-to-end tests, one per test session.

Import the fixture into a test module and ask for it:

    from docker_engine import docker_engine, DockerEngine  # noqa: F401

    def test_something(docker_engine):
        cid = docker_engine.run("web", labels={"team": "a"})   # kelbusy:1, --network none
        docker_engine.inspect(cid)["State"]["Running"]
        docker_engine.stop(cid); docker_engine.remove(cid)
        env = docker_engine.env()          # DOCKER_HOST=unix://.../docker.sock for the agent

The engine runs `dockerd` with no bridge, no iptables and its own data and
exec folders under a short temporary folder (socket paths stay under 107
bytes); its containerd namespace is "kel-<pid>" and its containerd socket
`containerd_socket`. The image kelbusy:1 is imported from busybox-static
(sh, sleep, cat, ... as links to busybox). Every container a test starts
here carries the label "kelvane.test=1"; teardown removes them all, stops
the engine with SIGTERM and reaps it, whatever the tests did. `restart()`
stops and starts the engine on the same folders (containers stay, stopped).
Without dockerd or root, or without the control groups (a runner whose
/sys is its own, where they cannot be mounted: control_groups.py), the
fixture skips the test, saying why (`require_engine()` for a test that
starts its own). `private_engine()` is another such engine for the length
of a `with` (it starts in about a second), for a case that stops its
engine or must see no one else's containers while others share the
session's.
"""

import contextlib
import ctypes
import json
import os
import shutil
import signal
import socket
import subprocess
import tempfile
import threading
import time
from pathlib import Path

import pytest

import control_groups  # test/, beside this file
# The suite's time factor (a sanitizer build's tests set it): every wait
# below is multiplied by it, as tools/receiver_client.py's poll() is.
from receiver_client import TIME_FACTOR  # tools/, on the path through conftest.py

IMAGE = "kelbusy:1"
TEST_LABEL = "kelvane.test"


def poll(fn, timeout, what):
    """Calls fn() until it returns a true value; between calls 0.05 s, or
    three times as long as the call took (at most 0.5 s): most checks here
    run the docker or agent CLI."""
    timeout *= TIME_FACTOR
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        start = time.monotonic()
        value = fn()
        if value:
            return value
        time.sleep(min(max(0.05, 3 * (time.monotonic() - start)), 0.5))
    raise AssertionError(f"timed out after {timeout}s waiting for {what}")


class DockerEngine:
    def __init__(self, root):
        self.root = Path(root)
        self.sock = self.root / "docker.sock"
        self.host = f"unix://{self.sock}"
        self.namespace = f"kel-{os.getpid()}"
        self.containerd_socket = self.root / "exec" / "containerd" / "containerd.sock"
        self.proc = None
        self.log = None

    # The engine itself.
    def start(self, timeout=60, extra=()):
        """Starts dockerd; `extra` adds arguments (another --host, TLS options) for this start only."""
        self.log = open(self.root / "dockerd.log", "a")
        self.proc = subprocess.Popen(
            ["dockerd", "--bridge=none", "--iptables=false", "--ip6tables=false",
             "--data-root", str(self.root / "data"), "--exec-root", str(self.root / "exec"),
             "--pidfile", str(self.root / "pid"), "--host", self.host,
             "--containerd-namespace", self.namespace, *extra],
            stdout=self.log, stderr=subprocess.STDOUT, start_new_session=True)
        poll(lambda: self.proc.poll() is not None or self.cli("version", check=False).returncode == 0,
             timeout, "dockerd to answer")
        if self.proc.poll() is not None:
            raise RuntimeError("dockerd ended: " + (self.root / "dockerd.log").read_text()[-2000:])

    def stop_engine(self, timeout=30):
        if self.proc is None:
            return
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(timeout=timeout)
            except subprocess.TimeoutExpired:
                os.killpg(self.proc.pid, signal.SIGKILL)
                self.proc.wait()
        self.proc = None
        if self.log:
            self.log.close()
            self.log = None

    def reap_shims(self):
        """Ends the shims (and their tasks) that containers run with ctr left behind on this engine's containerd."""
        for pid in os.listdir("/proc"):
            if not pid.isdigit():
                continue
            try:
                cmd = open(f"/proc/{pid}/cmdline").read().split("\0")
            except OSError:
                continue
            if cmd and cmd[0].endswith("containerd-shim-runc-v2") and str(self.containerd_socket) in cmd:
                for child in subprocess.run(["ps", "-o", "pid=", "--ppid", pid], capture_output=True,
                                            text=True).stdout.split():
                    subprocess.run(["kill", "-KILL", child], capture_output=True)
                subprocess.run(["kill", "-KILL", pid], capture_output=True)

    def restart(self, extra=()):
        self.stop_engine()
        self.start(extra=extra)

    def alive(self):
        return self.proc is not None and self.proc.poll() is None

    def env(self, base=None):
        env = dict(os.environ if base is None else base)
        env["DOCKER_HOST"] = self.host
        return env

    # The command line.
    def cli(self, *args, check=True, input=None, timeout=60):
        res = subprocess.run(["docker", "-H", self.host, *args], capture_output=True, input=input,
                             timeout=timeout)
        if check and res.returncode != 0:
            raise RuntimeError(f"docker {' '.join(args)}: {res.stderr.decode(errors='replace')}")
        return res

    def out(self, *args):
        return self.cli(*args).stdout.decode().strip()

    def import_image(self):
        bb = self.root / "bb"
        (bb / "bin").mkdir(parents=True, exist_ok=True)
        shutil.copy("/bin/busybox", bb / "bin" / "busybox")
        for tool in ("sh", "sleep", "cat", "echo", "true", "ls", "ps", "top"):
            link = bb / "bin" / tool
            if not link.exists():
                link.symlink_to("busybox")
        tar = subprocess.run(["tar", "-C", str(bb), "-c", "."], capture_output=True, check=True).stdout
        self.cli("import", "-", IMAGE, input=tar)

    def import_programs(self, image, programs, files=None, links=None):
        """An image holding `programs` at their own paths and every library
        `ldd` lists for them (the loader too), as a user's image of the
        agent holds the installed programs; `files` (path -> text) and
        `links` (path -> target) are added, at paths relative to its root."""
        rootfs = Path(tempfile.mkdtemp(prefix="rootfs", dir=self.root))
        wanted = set()
        for prog in programs:
            wanted.add(str(Path(prog).resolve()))
            res = subprocess.run(["ldd", str(prog)], capture_output=True, text=True)
            for line in res.stdout.splitlines():
                for word in line.split():
                    if word.startswith("/"):
                        wanted.add(word)
        for path in sorted(wanted):
            dest = rootfs / path.lstrip("/")
            dest.parent.mkdir(parents=True, exist_ok=True)
            shutil.copy2(os.path.realpath(path), dest)
        for folder in ("tmp", "etc", "var/run", "host"):
            (rootfs / folder).mkdir(parents=True, exist_ok=True)
        (rootfs / "etc" / "hostname").write_text("kelagent\n")
        for rel, text in (files or {}).items():
            (rootfs / rel).parent.mkdir(parents=True, exist_ok=True)
            (rootfs / rel).write_text(text)
        for rel, target in (links or {}).items():
            (rootfs / rel).parent.mkdir(parents=True, exist_ok=True)
            (rootfs / rel).symlink_to(target)
        tar = subprocess.run(["tar", "-C", str(rootfs), "-c", "."], capture_output=True, check=True).stdout
        self.cli("import", "-", image, input=tar, timeout=300)
        shutil.rmtree(rootfs, ignore_errors=True)

    # Containers: every one carries the test label.
    def run(self, name, labels=None, env=None, cmd="sleep 100000", extra=()):
        args = ["run", "-d", "--network", "none", "--name", name, "--label", f"{TEST_LABEL}=1"]
        for k, v in (labels or {}).items():
            args += ["--label", f"{k}={v}"]
        for k, v in (env or {}).items():
            args += ["-e", f"{k}={v}"]
        args += [*extra, IMAGE, "sh", "-c", f'trap "exit 0" TERM; {cmd} & wait']
        return self.out(*args)

    def stop(self, cid, timeout=10):
        self.cli("stop", "-t", str(timeout), cid)

    def remove(self, cid):
        self.cli("rm", "-f", cid, check=False)

    def inspect(self, cid):
        return json.loads(self.out("inspect", cid))[0]

    def running_ids(self):
        return set(self.out("ps", "-q", "--no-trunc").split())

    def remove_test_containers(self):
        ids = self.out("ps", "-aq", "--no-trunc", "--filter", f"label={TEST_LABEL}").split()
        if ids:
            self.cli("rm", "-f", *ids, check=False)

    def ctr(self, *args, namespace=None, input=None, check=True, timeout=60):
        """ctr against the engine's containerd, in `namespace` (default: the engine's)."""
        res = subprocess.run(["ctr", "--address", str(self.containerd_socket), "-n", namespace or self.namespace,
                              *args], capture_output=True, input=input, timeout=timeout)
        if check and res.returncode != 0:
            raise RuntimeError(f"ctr {' '.join(args)}: {res.stderr.decode(errors='replace')}")
        return res


CLONE_NEWNET = 0x40000000


def _listen_in_network_of(pid, port):
    """A TCP socket listening on 127.0.0.1:`port` in the network namespace of
    process `pid`. A thread of its own enters that network (as `nsenter -n`
    does), makes the socket and ends: the socket stays in that network, the
    test's other threads in theirs."""
    got = {}

    def enter_and_listen():
        libc = ctypes.CDLL(None, use_errno=True)
        try:
            fd = os.open(f"/proc/{pid}/ns/net", os.O_RDONLY | os.O_CLOEXEC)
            try:
                if libc.setns(fd, CLONE_NEWNET) != 0:
                    err = ctypes.get_errno()
                    raise OSError(err, f"setns into the network of process {pid}: {os.strerror(err)}")
            finally:
                os.close(fd)
            got["socket"] = socket.create_server(("127.0.0.1", port))
        except OSError as e:
            got["error"] = e

    t = threading.Thread(target=enter_and_listen, name=f"netns-listen-{pid}")
    t.start()
    t.join()
    if "error" in got:
        raise got["error"]
    return got["socket"]


def _pump(src, dst):
    try:
        while data := src.recv(65536):
            dst.sendall(data)
    except OSError:
        pass
    for s, how in ((dst, socket.SHUT_WR), (src, socket.SHUT_RD)):
        try:
            s.shutdown(how)
        except OSError:
            pass


@contextlib.contextmanager
def loopback_relay(pid, port, target_port=None):
    """127.0.0.1:`port` on the loopback of process `pid`'s network (a
    container run with `--network none`), every connection to it carried to
    127.0.0.1:`target_port` (default: `port`) on the test's own loopback: a
    peer of the test (the receiver) seen by the program in the container at
    its own loopback, without giving the container the host's network."""
    listener = _listen_in_network_of(pid, port)
    target = ("127.0.0.1", target_port or port)
    conns, lock = [], threading.Lock()

    def serve():
        while True:
            try:
                inside, _ = listener.accept()
            except OSError:
                return  # the listener was shut down
            try:
                outside = socket.create_connection(target, timeout=10)
                outside.settimeout(None)
            except OSError:
                inside.close()
                continue
            with lock:
                conns.extend((inside, outside))
            for a, b, way in ((inside, outside, "out"), (outside, inside, "in")):
                threading.Thread(target=_pump, args=(a, b), name=f"relay-{port}-{way}", daemon=True).start()

    server = threading.Thread(target=serve, name=f"relay-{port}", daemon=True)
    server.start()
    try:
        yield
    finally:
        listener.shutdown(socket.SHUT_RDWR)  # wakes the accept
        server.join(10)
        listener.close()
        with lock:
            for c in conns:
                try:
                    c.shutdown(socket.SHUT_RDWR)
                except OSError:
                    pass
                c.close()


def why_no_engine():
    """None where a private engine can run here, else why not."""
    if os.geteuid() != 0 or not (shutil.which("dockerd") and shutil.which("docker") and os.path.exists("/bin/busybox")):
        return "a private Docker engine needs root, dockerd, docker and busybox"
    return control_groups.missing("a private Docker engine")


def engine_available():
    return why_no_engine() is None


def require_engine():
    """Skips the test, saying why, where no private engine can run."""
    why = why_no_engine()
    if why:
        pytest.skip(why)


@contextlib.contextmanager
def private_engine():
    """A started engine with the image, on folders of its own; at the end its
    test containers go, it stops and its folders and mounts are removed."""
    root = tempfile.mkdtemp(prefix="kd", dir="/tmp")
    engine = DockerEngine(root)
    try:
        engine.start()
        engine.import_image()
        yield engine
    finally:
        try:
            if engine.alive():
                engine.remove_test_containers()
        finally:
            engine.stop_engine()
            engine.reap_shims()
            for mount in sorted((line.split()[1] for line in open("/proc/mounts") if root in line), reverse=True):
                subprocess.run(["umount", mount], capture_output=True)
            shutil.rmtree(root, ignore_errors=True)


@pytest.fixture(scope="session")
def docker_engine():
    require_engine()
    with private_engine() as engine:
        yield engine
