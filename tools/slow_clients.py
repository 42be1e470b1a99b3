#!/usr/bin/python3
"""Slow clients: a test peer that holds a server's connections.

Each of N clients connects to HOST:PORT (over TLS with --tls, without
checking the server's certificate) and sends the head of an HTTP request one
byte every --interval seconds, never finishing it; a client whose connection
is closed (or refused) reconnects at once. After --seconds every client
closes and the tool prints one JSON line of counts:

  {"clients": 200, "connects": 412, "refused": 3, "closed_by_server": 212, "bytes_sent": 9123}

--mode handshake stops after the TLS handshake (or the TCP connect) and sends
nothing; --mode idle completes one request and then keeps the connection
open without another one (an idle keep-alive client); --mode busy sends a
whole request (--path, with --token) and waits for its whole answer, then
connects and asks again (a client of a slow route, counted in "answered"
and, for a 503, in "busy"); --mode loop asks the same over one kept-alive
connection, the next request as soon as the answer is in (reconnecting
when the server closes it):

  {"clients": 64, "connects": 900, "answered": 880, "busy": 700, ...}

Used as a library by the end-to-end tests:

  with SlowClients("127.0.0.1", port, count=64, tls=True) as sc:
      ...  # legitimate clients measured while the slow ones hold on
  print(sc.stats)
"""

import argparse
import json
import socket
import ssl
import threading
import time

REQUEST = b"GET /agent/status HTTP/1.1\r\nHost: localhost\r\nX-Slow: " + b"a" * 4096 + b"\r\n\r\n"


class SlowClients:
    def __init__(self, host, port, count, tls=False, interval=1.0, mode="trickle", path="/agent/status", token=""):
        self.host, self.port, self.count = host, port, count
        self.tls, self.interval, self.mode = tls, interval, mode
        self.request = (f"GET {path} HTTP/1.1\r\nHost: localhost\r\nAuthorization: Bearer {token}\r\n"
                        "Connection: close\r\n\r\n").encode()
        self.stats = {"clients": count, "connects": 0, "refused": 0, "closed_by_server": 0, "bytes_sent": 0,
                      "answered": 0, "busy": 0}
        self._lock = threading.Lock()
        self._stop = threading.Event()
        self._threads = []
        self._ctx = ssl.create_default_context()
        self._ctx.check_hostname = False
        self._ctx.verify_mode = ssl.CERT_NONE

    def _count(self, key, n=1):
        with self._lock:
            self.stats[key] += n

    def _connect(self):
        s = socket.create_connection((self.host, self.port), timeout=5)
        if self.tls:
            s = self._ctx.wrap_socket(s, server_hostname="localhost")
        s.settimeout(self.interval)
        return s

    def _closed(self, s):
        """True when the server closed the connection (reads EOF or fails)."""
        try:
            return s.recv(1 << 16) == b""
        except (socket.timeout, ssl.SSLWantReadError, TimeoutError):
            return False
        except OSError:
            return True

    def _ask(self, s):
        """Sends the whole request and reads the whole answer (busy mode)."""
        s.settimeout(60)
        s.sendall(self.request)
        self._count("bytes_sent", len(self.request))
        answer = b""
        while not self._stop.is_set():
            chunk = s.recv(1 << 16)
            if not chunk:
                break
            answer += chunk
        if answer.startswith(b"HTTP/1.1 "):
            self._count("answered")
            if answer.startswith(b"HTTP/1.1 503"):
                self._count("busy")
        else:
            self._count("closed_by_server")

    def _loop(self, s):
        """Asks again and again over one kept-alive connection (loop mode)."""
        s.settimeout(60)
        request = self.request.replace(b"Connection: close\r\n", b"")
        buf = b""
        while not self._stop.is_set():
            s.sendall(request)
            self._count("bytes_sent", len(request))
            while b"\r\n\r\n" not in buf:
                chunk = s.recv(1 << 16)
                if not chunk:
                    self._count("closed_by_server")
                    return
                buf += chunk
            head, _, buf = buf.partition(b"\r\n\r\n")
            length = 0
            for line in head.split(b"\r\n")[1:]:
                name, _, value = line.partition(b":")
                if name.strip().lower() == b"content-length":
                    length = int(value.strip())
            while len(buf) < length:
                chunk = s.recv(1 << 16)
                if not chunk:
                    self._count("closed_by_server")
                    return
                buf += chunk
            buf = buf[length:]
            self._count("answered")
            if head.startswith(b"HTTP/1.1 503"):
                self._count("busy")
            if b"connection: close" in head.lower():
                return

    def _client(self):
        while not self._stop.is_set():
            try:
                s = self._connect()
            except OSError:
                self._count("refused")
                self._stop.wait(0.05)
                continue
            self._count("connects")
            try:
                if self.mode == "busy":
                    self._ask(s)
                    continue
                if self.mode == "loop":
                    self._loop(s)
                    continue
                if self.mode == "idle":
                    s.sendall(b"GET / HTTP/1.1\r\nHost: localhost\r\n\r\n")
                pos = 0
                while not self._stop.is_set():
                    if self.mode == "trickle":
                        s.sendall(REQUEST[pos % len(REQUEST):pos % len(REQUEST) + 1])
                        self._count("bytes_sent")
                        pos += 1
                    # Waits one interval for the server to close (or answer).
                    if self._closed(s):
                        self._count("closed_by_server")
                        break
            except OSError:
                self._count("closed_by_server")
            finally:
                try:
                    s.close()
                except OSError:
                    pass

    def __enter__(self):
        for i in range(self.count):
            t = threading.Thread(target=self._client, name=f"slow-{i}", daemon=True)
            t.start()
            self._threads.append(t)
        return self

    def __exit__(self, *exc):
        self._stop.set()
        for t in self._threads:
            t.join(timeout=10)
        return False


def main():
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("port", type=int)
    p.add_argument("--host", default="127.0.0.1")
    p.add_argument("--count", type=int, default=64)
    p.add_argument("--seconds", type=float, default=15)
    p.add_argument("--interval", type=float, default=1.0)
    p.add_argument("--tls", action="store_true")
    p.add_argument("--mode", choices=["trickle", "handshake", "idle", "busy", "loop"], default="trickle")
    p.add_argument("--path", default="/agent/status")
    p.add_argument("--token", default="")
    a = p.parse_args()
    with SlowClients(a.host, a.port, a.count, a.tls, a.interval, a.mode, a.path, a.token) as sc:
        time.sleep(a.seconds)  # the tool's run time, not a wait for a condition
    print(json.dumps(sc.stats))


if __name__ == "__main__":
    main()
