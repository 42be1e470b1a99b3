#!/usr/bin/python3
"""HTTP/2 streams: a test peer that fills a server with h2 requests.

Opens --connections TLS connections to HOST:PORT offering only "h2" (the
server's certificate not checked) and on each sends --streams GET requests
of --path (with --token; none when it is empty), all at once; it reads what
comes back and counts the answers by status, then holds the connections
open for --seconds (or until it is killed: the test's way of making the
clients go at once). With --reset each stream is reset by the client right
after it was sent; with --half-sent each is a POST whose HEADERS announce a
body of 100 bytes that never comes; with --held-body N each is a POST that
announces N bytes and sends all but the last (as the server's windows let
it), and each one the server resets is opened again; with --whole-body N
each is a POST that sends all N bytes and its end, and a new one is opened
for each the server answers or resets (as many at once as the server lets
the client have); with --header-fields N each is a POST of HEADERS only (no
body, no end) carrying N more fields of one short name and an empty value
(HPACK indexes them: about a byte each on the wire), and each one the
server resets is opened again; with --no-window the streams' flow-control
window is 0 (the server may send no answer's body); --content-type sets
each request's (application/grpc: gRPC calls relayed as they come).
Prints one JSON line of counts when it ends on its own; on standard error a
line "open" once every stream is sent, a line "reset" for each stream the
server resets, "closed" for each connection it closes, "error ..." for one
whose frames h2 refused, and with --held-body or --whole-body "sent N" (the
body bytes sent so far) every half second:

  {"connections": 50, "streams": 5000, "answers": {"503": 4200, "200": 40}, "reset_by_server": 0,
   "closed_by_server": 0, "body_sent": 0}
"""

import argparse
import json
import socket
import ssl
import sys
import threading
import time

import h2.config
import h2.connection
import h2.events
import h2.settings


_said = threading.Lock()


def say(line):
    """One line on standard error, whole (the connections' threads share it)."""
    with _said:
        sys.stderr.write(line + "\n")
        sys.stderr.flush()


def same_block(encode):
    """An HPACK encoder's encode that makes a header list's block once it
    is the same every time (its fields indexed: encoding it again changes
    no table), and hands out that block after: the same list on every
    stream costs the client nothing more."""
    blocks = {}

    def cached(headers, huffman=True):
        key = tuple(headers)
        if key in blocks:
            return blocks[key]
        first = encode(key, huffman)
        again = encode(key, huffman)
        if encode(key, huffman) == again:
            blocks[key] = again
        return first
    return cached


class Flood:
    def __init__(self, host, port, connections, streams, path, token, reset=False, half_sent=False, no_window=False,
                 held_body=0, whole_body=0, header_fields=0, content_type=""):
        self.host, self.port, self.connections, self.streams = host, port, connections, streams
        self.path, self.token, self.reset, self.half_sent, self.no_window = path, token, reset, half_sent, no_window
        self.held_body, self.whole_body, self.header_fields = held_body, whole_body, header_fields
        self.content_type = content_type
        self.body_sent = 0
        self.lock = threading.Lock()
        self.answers = {}
        self.reset_by_server = 0
        self.closed_by_server = 0
        self.sent = 0
        self.stop = threading.Event()

    def _open(self):
        ctx = ssl.create_default_context()
        ctx.check_hostname = False
        ctx.verify_mode = ssl.CERT_NONE
        ctx.set_alpn_protocols(["h2"])
        s = ctx.wrap_socket(socket.create_connection((self.host, self.port), timeout=10), server_hostname="localhost")
        if s.selected_alpn_protocol() != "h2":
            raise OSError("the server did not choose h2")
        conn = h2.connection.H2Connection(config=h2.config.H2Configuration(client_side=True))
        if self.no_window:
            conn.local_settings = h2.settings.Settings(
                client=True, initial_values={h2.settings.SettingCodes.INITIAL_WINDOW_SIZE: 0})
        conn.initiate_connection()
        s.sendall(conn.data_to_send())
        if self.header_fields:
            conn.encoder.encode = same_block(conn.encoder.encode)
        return s, conn

    def _run(self, ready):
        try:
            s, conn = self._open()
        except OSError:
            ready.release()
            return
        body = self.held_body or self.whole_body
        method = "POST" if self.half_sent or body or self.header_fields else "GET"
        headers = [(":method", method), (":path", self.path), (":scheme", "https"), (":authority", "localhost")]
        if self.token:
            headers.append(("authorization", f"Bearer {self.token}"))
        if self.half_sent:
            headers.append(("content-length", "100"))
        if body:
            headers.append(("content-length", str(body)))
        if self.content_type:
            headers.append(("content-type", self.content_type))
        headers += [("a", "")] * self.header_fields
        unfinished = self.half_sent or body or self.header_fields
        # --held-body, --whole-body: what each open stream has still to send.
        owed = {}

        def open_stream():
            sid = conn.get_next_available_stream_id()
            conn.send_headers(sid, headers, end_stream=not unfinished)
            if self.reset:
                conn.reset_stream(sid)
            if body:
                owed[sid] = body - (0 if self.whole_body else 1)

        def send_owed():
            chunk = b"x" * conn.max_outbound_frame_size
            for sid in list(owed):
                while owed[sid] > 0:
                    n = min(owed[sid], conn.local_flow_control_window(sid), conn.max_outbound_frame_size)
                    if n <= 0:
                        break
                    conn.send_data(sid, chunk[:n], end_stream=bool(self.whole_body) and n == owed[sid])
                    owed[sid] -= n
                    with self.lock:
                        self.body_sent += n
                    push()
                if self.whole_body and owed[sid] == 0:
                    del owed[sid]

        def push():
            # The server reads all the time (its windows are the bound): a
            # send waits for it, however long the reads' timeout is.
            s.settimeout(10)
            try:
                s.sendall(conn.data_to_send())
            finally:
                s.settimeout(0.5)

        sent = 0
        try:
            for _ in range(self.streams):
                open_stream()
                sent += 1
                if self.header_fields:
                    # Each as it is made: the making of large header lists
                    # on every connection's thread outlasts the server's
                    # read time for a first request.
                    push()
            push()
            send_owed()
        except Exception:  # the server's stream limit or its close: what was sent stands
            pass
        with self.lock:
            self.sent += sent
        ready.release()
        s.settimeout(0.5)
        while not self.stop.is_set():
            try:
                data = s.recv(1 << 16)
            except (socket.timeout, TimeoutError):
                continue
            except OSError:
                break
            if not data:
                with self.lock:
                    self.closed_by_server += 1
                say("closed")
                break
            try:
                events = conn.receive_data(data)
            except Exception as e:  # h2's word on what the server sent: the connection ends
                say(f"error {type(e).__name__}: {e}")
                break
            for ev in events:
                if isinstance(ev, h2.events.ResponseReceived):
                    status = dict((k.decode() if isinstance(k, bytes) else k, v) for k, v in ev.headers)[":status"]
                    status = status.decode() if isinstance(status, bytes) else status
                    with self.lock:
                        self.answers[status] = self.answers.get(status, 0) + 1
                    if self.whole_body:
                        try:
                            open_stream()
                        except Exception:  # the server's stream limit: the next answer or reset makes room
                            pass
                elif isinstance(ev, h2.events.StreamReset) and ev.remote_reset:
                    with self.lock:
                        self.reset_by_server += 1
                    say("reset")
                    reopen = self.whole_body or self.header_fields
                    if (self.held_body and owed.pop(ev.stream_id, None) is not None) or reopen:
                        owed.pop(ev.stream_id, None)
                        try:
                            open_stream()
                        except Exception:  # out of stream ids or closed: the others go on
                            pass
                elif isinstance(ev, h2.events.DataReceived):
                    conn.acknowledge_received_data(ev.flow_controlled_length, ev.stream_id)
            try:
                push()
                send_owed()
            except OSError:
                break
            except Exception:  # h2's own refusal (a closed stream): the others go on
                pass
        s.close()

    def run(self, seconds):
        ready = threading.Semaphore(0)
        threads = [threading.Thread(target=self._run, args=(ready,), daemon=True) for _ in range(self.connections)]
        for t in threads:
            t.start()
        for _ in threads:
            ready.acquire()
        say(f"open {self.sent}")
        # The peer's run time, not a wait for a condition; --held-body says
        # how much body it has sent every half second.
        end = time.monotonic() + seconds
        while time.monotonic() < end:
            self.stop.wait(min(0.5, end - time.monotonic()))
            if self.held_body or self.whole_body:
                with self.lock:
                    say(f"sent {self.body_sent}")
        self.stop.set()
        for t in threads:
            t.join(timeout=5)
        with self.lock:
            return {"connections": self.connections, "streams": self.sent, "answers": dict(self.answers),
                    "reset_by_server": self.reset_by_server, "closed_by_server": self.closed_by_server,
                    "body_sent": self.body_sent}


def main():
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("port", type=int)
    p.add_argument("--host", default="127.0.0.1")
    p.add_argument("--connections", type=int, default=50)
    p.add_argument("--streams", type=int, default=100)
    p.add_argument("--path", default="/agent/status")
    p.add_argument("--token", default="")
    p.add_argument("--seconds", type=float, default=20)
    p.add_argument("--reset", action="store_true")
    p.add_argument("--half-sent", action="store_true")
    p.add_argument("--no-window", action="store_true")
    p.add_argument("--held-body", type=int, default=0)
    p.add_argument("--whole-body", type=int, default=0)
    p.add_argument("--header-fields", type=int, default=0)
    p.add_argument("--content-type", default="")
    a = p.parse_args()
    f = Flood(a.host, a.port, a.connections, a.streams, a.path, a.token, a.reset, a.half_sent, a.no_window,
              a.held_body, a.whole_body, a.header_fields, a.content_type)
    print(json.dumps(f.run(a.seconds)), flush=True)


if __name__ == "__main__":
    main()
