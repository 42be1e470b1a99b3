"""Loopback ports for the programs the tests start.

A port found free with bind(("127.0.0.1", 0)) comes from the kernel's
ephemeral range, which it hands to every bind to port 0 and every outgoing
connection of every process on the machine: between the test closing its
probe and the program under test binding the port, another of the suite's
processes (ctest runs many at once) may be given the same one, and the
program fails with "Address already in use". These ports come from below
that range, where the kernel hands out nothing, and each is leased across
the suite's processes by a file of its own in /tmp/kelvane-test-ports/
(held until the process that took it ends; a lease whose process is gone
is taken over).
"""

import atexit
import errno
import fcntl
import os
import random
import socket
import tempfile
import threading

LEASES = "/tmp/kelvane-test-ports"
# The lowest port handed out: above the ports that services and the
# programs' own defaults use.
LOWEST = 20000

_lock = threading.Lock()
_mine = []


def _ephemeral_low():
    try:
        with open("/proc/sys/net/ipv4/ip_local_port_range") as f:
            return int(f.read().split()[0])
    except (OSError, ValueError, IndexError):
        return 32768


def _holder(path):
    """The process id a lease names, 0 when it cannot be read."""
    try:
        with open(path) as f:
            return int(f.read())
    except (OSError, ValueError):
        return 0


def _alive(pid):
    if pid <= 0:
        return False
    try:
        os.kill(pid, 0)
    except ProcessLookupError:
        return False
    except PermissionError:
        pass
    return True


def _lease(port):
    """True when this process now holds the lease of the port. A lease is
    made whole (its holder written) before it is linked into place, so that
    no process ever reads one half made."""
    path = os.path.join(LEASES, str(port))
    for _ in range(2):
        try:
            os.link(_own_lease(), path)
        except FileExistsError:
            if _alive(_holder(path)):
                return False
            # Its process is gone: take it over. Only here is a lease
            # removed, under the lock and after a second look, so that no
            # two processes remove one another's new lease of the same port.
            with open(os.path.join(LEASES, ".lock"), "w") as lock:
                fcntl.flock(lock, fcntl.LOCK_EX)
                if not _alive(_holder(path)):
                    try:
                        os.unlink(path)
                    except FileNotFoundError:
                        pass
            continue
        _mine.append(path)
        return True
    return False


_own = None


def _own_lease():
    """A file naming this process, linked as each lease it takes."""
    global _own
    if _own is None:
        fd, _own = tempfile.mkstemp(prefix=f".{os.getpid()}.", dir=LEASES)
        with os.fdopen(fd, "w") as f:
            f.write(str(os.getpid()))
        _mine.append(_own)
    return _own


def _bindable(port, host):
    for kind in (socket.SOCK_STREAM, socket.SOCK_DGRAM):
        with socket.socket(socket.AF_INET, kind) as s:
            try:
                s.bind((host, port))
            except OSError as e:
                if e.errno in (errno.EADDRINUSE, errno.EACCES):
                    return False
                raise
    return True


def _release():
    for path in _mine:
        try:
            os.unlink(path)
        except OSError:
            pass


atexit.register(_release)


def free_port(kind=socket.SOCK_STREAM, host="127.0.0.1"):
    """A port free on host (a loopback address) for TCP and UDP alike
    (`kind` is accepted for the callers that name one), leased to this
    process: no other process of the suite gets it while this one lives."""
    high = min(_ephemeral_low(), 65536)
    if high - LOWEST < 1000:
        raise RuntimeError(f"the ephemeral range starts at {high}: no room below it for the tests' ports")
    with _lock:
        os.makedirs(LEASES, exist_ok=True)
        for _ in range(10000):
            port = random.randrange(LOWEST, high)
            if _lease(port):
                if _bindable(port, host):
                    return port
                # In use by something outside the suite: keep the lease so
                # that this process does not try it again.
        raise RuntimeError("no free loopback port left below the ephemeral range")
