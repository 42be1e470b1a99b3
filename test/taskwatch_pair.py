#!/usr/bin/python3
"""A server and a client, forked from one program whose arguments carry a
password: the server listens on 127.0.0.1, 0.0.0.0 and ::1, the client
connects to each. Prints one JSON line with the pids and ports, then waits
until it is terminated."""

import json
import os
import signal
import socket
import sys
import time


def main():
    listeners = []
    for family, addr in ((socket.AF_INET, "127.0.0.1"), (socket.AF_INET, "0.0.0.0"), (socket.AF_INET6, "::1")):
        s = socket.socket(family, socket.SOCK_STREAM)
        s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        s.bind((addr, 0))
        s.listen(16)
        listeners.append(s)
    ports = [s.getsockname()[1] for s in listeners]
    r, w = os.pipe()
    server = os.fork()
    if server == 0:
        os.close(r)
        accepted = [s.accept()[0] for s in listeners]
        os.write(w, b"x")
        signal.pthread_sigmask(signal.SIG_BLOCK, {signal.SIGTERM})
        signal.sigwait({signal.SIGTERM})
        os._exit(0)
    for s in listeners:
        s.close()
    client = os.fork()
    if client == 0:
        conns = [socket.create_connection((addr, p)) for addr, p in (("127.0.0.1", ports[0]), ("127.0.0.1", ports[1]),
                                                                     ("::1", ports[2]))]
        signal.pthread_sigmask(signal.SIG_BLOCK, {signal.SIGTERM})
        signal.sigwait({signal.SIGTERM})
        os._exit(0)
    os.read(r, 1)  # everything accepted
    print(json.dumps({"server": server, "client": client, "ports": ports}), flush=True)

    def stop(*_):
        for pid in (server, client):
            try:
                os.kill(pid, signal.SIGTERM)
            except ProcessLookupError:
                pass
        for pid in (server, client):
            try:
                os.waitpid(pid, 0)
            except ChildProcessError:
                pass
        sys.exit(0)

    signal.signal(signal.SIGTERM, stop)
    while True:
        time.sleep(3600)


if __name__ == "__main__":
    main()
