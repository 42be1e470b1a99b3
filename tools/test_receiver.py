#!/usr/bin/python3
"""Local test receiver: a loopback HTTP server that records every request and
answers scripted status codes. Used by the end-to-end tests and `make run`.

Python 3 standard library only; zstd bodies go through the `zstd` program.
"""

import argparse
import base64
import collections
import datetime
import ipaddress
import json
import os
import re
import shutil
import signal
import socket
import socketserver
import subprocess
import sys
import threading
import time
import traceback
import urllib.parse
import zlib
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

CONTROL_PREFIX = "/_receiver"
DEFAULT_MAX_BODY = 64 << 20
DEFAULT_MAX_RECORDS = 10000
DEFAULT_IDLE_TIMEOUT = 120.0
ZSTD_TIMEOUT = 30.0
MAX_DELAY_MS = 60000
MAX_TRAILERS = 100
LINGER_SECONDS = 2.0
LINGER_BYTES = 16 << 20

# First four bytes (little endian) of a zstd frame: the current format and the
# legacy formats 0.5 to 0.7 that Debian's zstd still decodes.
ZSTD_MAGICS = {0xFD2FB528, 0xFD2FB525, 0xFD2FB526, 0xFD2FB527}
ZSTD_SKIPPABLE = range(0x184D2A50, 0x184D2A60)

DEFAULT_BODY = b"{}"
DEFAULT_CONTENT_TYPE = "application/json"

HELP_EPILOG = """\
Answers
  Every request outside the control prefix is recorded, then answered by the
  first matching rule of the script. With no matching rule the answer is
  200 with the JSON body {} (Content-Type: application/json).
  A request whose body cannot be read (bad chunking, short body) is answered
  400, one larger than --max-body 413; both are recorded with an "error".
  A request line or header section that cannot be parsed is answered 400
  and not recorded.

Request bodies
  Transfer-Encoding: chunked and Content-Length bodies are read, keep-alive
  connections are kept. Content-Encoding is undone, last coding first:
    deflate        zlib stream (RFC 1950); raw deflate (RFC 1951) as fallback
    gzip, x-gzip   one or more gzip members
    zstd           through `zstd -d -c` (frames of the current format, and the
                   legacy 0.5 to 0.7 formats when the installed zstd reads
                   them; Debian 12's does)
    identity       nothing to undo
  A body that fails to decode, or an unknown coding, is recorded with an
  "error" field and the raw bytes; the answer is still the scripted one.
  An empty body is taken as empty whatever its Content-Encoding.

Records (GET /_receiver/requests, and one JSON line each in
<state-dir>/requests.jsonl when --state-dir is given)
  index         sequence number, from 0, never reused (not even after reset)
  time          UTC, RFC 3339 with microseconds; time_unix: seconds
  method, path  as sent (path without the query, not percent-decoded)
  raw_query     the query string as sent; query: {name: [values]}
  headers       [[name, value], ...] in the order sent
  trailers      chunked-body trailers, same form
  content_encoding  the codings named by Content-Encoding, in order
  body_size     bytes on the wire (after de-chunking)
  body_b64      the decoded body, base64
  body_text     the decoded body as text when it is UTF-8, else null
  body_json     the decoded body parsed as JSON, when it is JSON
  raw_body_b64  the body as received, when a coding was applied
  error         null, or why the body could not be read or decoded
  status        the status answered (null when a rule closed the connection);
                rule: index of the rule used, or null

Script (--script FILE, or POST /_receiver/script)
  {"rules": [RULE, ...]} or a bare list of rules. A RULE:
    method       "POST" or ["PUT", "POST"] (optional; any method when absent)
    path         path prefix (optional)
    path_regex   Python regular expression searched in the path (optional)
    responses    list of STEPs, used in order
  or the fields of one STEP directly instead of "responses". A STEP:
    status       200..599 (default 200)
    times        how many requests get it (default 1); the last step repeats
                 forever unless it has "times", after which the rule is
                 spent and later rules (or the default answer) take over
    headers      {"Retry-After": "2", ...} or [[name, value], ...]
    body | json | body_b64   text body, JSON value, or base64 bytes
                 (default {} as JSON)
    delay_ms     wait this long before answering (0..60000)
    close        true: close the connection without answering
  Example, "503 three times, then 200":
    {"rules": [{"method": "POST", "path": "/api/",
                "responses": [{"status": 503, "times": 3,
                               "headers": {"Retry-After": "1"}},
                              {"status": 200}]}]}

Control API (reserved prefix /_receiver/, not recorded, never scripted)
  GET  /_receiver/health     {"status": "ok", "port", "next", "recorded", "dropped"}
  GET  /_receiver/requests   {"requests": [...], "next": N}; filters:
                             since=INDEX, path=EXACT, path_prefix=P,
                             method=M, limit=N
  GET  /_receiver/script     the rules and how far each has gone
  POST /_receiver/script     replace the script (400 and no change when invalid)
  POST /_receiver/reset      forget the records, restart the startup script
                             (the one of --script, or none)

Loopback only: --host must be a loopback address (127.0.0.0/8, ::1,
localhost); anything else is refused before any socket is opened.
With --port 0 the system picks a free port; the port is printed on stdout
("listening on http://HOST:PORT") and written to --port-file when given
(the file appears whole, once the server accepts connections).
SIGTERM or SIGINT stop the server.
"""


class ScriptError(ValueError):
    pass


class DecodeError(Exception):
    pass


class TooLarge(DecodeError):
    pass


class BodyError(Exception):
    def __init__(self, status, message):
        super().__init__(message)
        self.status = status


# ---------------------------------------------------------------- decoding


def _inflate_one(data, wbits, limit, name):
    d = zlib.decompressobj(wbits)
    try:
        out = d.decompress(data, limit + 1)
    except zlib.error as e:
        raise DecodeError(f"{name}: {e}") from None
    if len(out) > limit or d.unconsumed_tail:
        raise TooLarge(f"{name}: decompressed body exceeds {limit} bytes")
    if not d.eof:
        raise DecodeError(f"{name}: truncated stream")
    return out, d.unused_data


def _deflate(data, limit):
    try:
        out, rest = _inflate_one(data, 15, limit, "deflate")
        if rest:
            raise DecodeError("deflate: trailing data after the zlib stream")
        return out
    except TooLarge:
        raise
    except DecodeError as zlib_err:
        try:
            out, rest = _inflate_one(data, -15, limit, "deflate")
        except DecodeError as raw_err:
            raise DecodeError(f"{zlib_err}; as raw deflate: {str(raw_err).removeprefix('deflate: ')}") from None
        if rest:
            raise DecodeError(f"{zlib_err}; as raw deflate: trailing data after the stream") from None
        return out


def _gunzip(data, limit):
    out = bytearray()
    rest = data
    while True:
        chunk, rest = _inflate_one(rest, 31, limit - len(out), "gzip")
        out += chunk
        if not rest:
            return bytes(out)
        if rest[:2] != b"\x1f\x8b":
            raise DecodeError("gzip: trailing data after the last member")


def _find_zstd():
    if os.access("/usr/bin/zstd", os.X_OK):
        return "/usr/bin/zstd"
    return shutil.which("zstd")


def _unzstd(data, limit):
    if len(data) < 4:
        raise DecodeError("zstd: body too short for a zstd frame")
    magic = int.from_bytes(data[:4], "little")
    # The zstd program also reads gzip, xz and lz4: only hand it zstd frames.
    if magic not in ZSTD_MAGICS and magic not in ZSTD_SKIPPABLE:
        raise DecodeError(f"zstd: not a zstd frame (magic {magic:#010x})")
    exe = _find_zstd()
    if not exe:
        raise DecodeError("zstd: the zstd program is not installed")
    try:
        proc = subprocess.Popen([exe, "-d", "-c", "-q", "--no-progress"],
                                stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                stderr=subprocess.PIPE)
    except OSError as e:
        raise DecodeError(f"zstd: cannot run {exe}: {e}") from None

    def feed():
        try:
            proc.stdin.write(data)
        except OSError:
            pass
        finally:
            try:
                proc.stdin.close()
            except OSError:
                pass

    writer = threading.Thread(target=feed, daemon=True)
    writer.start()
    watchdog = threading.Timer(ZSTD_TIMEOUT, proc.kill)
    watchdog.daemon = True
    watchdog.start()
    out = bytearray()
    too_big = False
    try:
        while True:
            chunk = proc.stdout.read1(1 << 16)
            if not chunk:
                break
            out += chunk
            if len(out) > limit:
                too_big = True
                proc.kill()
                break
        err = proc.stderr.read()
        rc = proc.wait()
    finally:
        watchdog.cancel()
        writer.join()
        proc.stdout.close()
        proc.stderr.close()
    if too_big:
        raise TooLarge(f"zstd: decompressed body exceeds {limit} bytes")
    if rc != 0:
        msg = err.decode("utf-8", "replace").strip().replace("\n", "; ")
        msg = re.sub(r"^zstd: /\*stdin\*\\ ?: ", "", msg)
        raise DecodeError(f"zstd: {msg or f'exit status {rc}'}")
    return bytes(out)


DECODERS = {"deflate": _deflate, "gzip": _gunzip, "x-gzip": _gunzip, "zstd": _unzstd}


def content_codings(headers):
    codings = []
    for value in headers.get_all("Content-Encoding") or []:
        codings += [c.strip().lower() for c in value.split(",") if c.strip()]
    return codings


def decode_body(raw, codings, limit):
    """Undoes the codings, last first. Returns the decoded bytes."""
    body = raw
    for coding in reversed(codings):
        if coding == "identity":
            continue
        decoder = DECODERS.get(coding)
        if decoder is None:
            raise DecodeError(f"unsupported content encoding {coding!r}")
        if not body:
            continue
        body = decoder(body, limit)
    return body


# ---------------------------------------------------------------- script


def _check_header(name, value):
    if not isinstance(name, str) or not re.fullmatch(r"[!#$%&'*+.^_`|~0-9A-Za-z-]+", name):
        raise ScriptError(f"invalid header name {name!r}")
    if not isinstance(value, (str, int, float)) or isinstance(value, bool):
        raise ScriptError(f"header {name}: value must be a string")
    value = str(value)
    if any(c in value for c in "\r\n\0"):
        raise ScriptError(f"header {name}: value contains a line break or NUL")
    return name, value


class Step:
    FIELDS = {"status", "times", "headers", "body", "json", "body_b64", "delay_ms", "close"}

    def __init__(self, spec, where):
        if not isinstance(spec, dict):
            raise ScriptError(f"{where}: a response must be an object")
        unknown = set(spec) - self.FIELDS
        if unknown:
            raise ScriptError(f"{where}: unknown field(s) {', '.join(sorted(unknown))}")
        status = spec.get("status", 200)
        if not isinstance(status, int) or isinstance(status, bool) or not 200 <= status <= 599:
            raise ScriptError(f"{where}: status must be an integer from 200 to 599")
        self.status = status
        self.times = spec.get("times")
        if self.times is not None and (not isinstance(self.times, int) or isinstance(self.times, bool)
                                       or self.times < 1):
            raise ScriptError(f"{where}: times must be a positive integer")
        headers = spec.get("headers", {})
        if isinstance(headers, dict):
            pairs = list(headers.items())
        elif isinstance(headers, list) and all(isinstance(p, list) and len(p) == 2 for p in headers):
            pairs = [tuple(p) for p in headers]
        else:
            raise ScriptError(f"{where}: headers must be an object or a list of [name, value]")
        try:
            self.headers = [_check_header(n, v) for n, v in pairs]
        except ScriptError as e:
            raise ScriptError(f"{where}: {e}") from None
        bodies = [k for k in ("body", "json", "body_b64") if k in spec]
        if len(bodies) > 1:
            raise ScriptError(f"{where}: give only one of body, json, body_b64")
        if "body" in spec:
            if not isinstance(spec["body"], str):
                raise ScriptError(f"{where}: body must be a string (use json for JSON values)")
            self.body, self.content_type = spec["body"].encode("utf-8"), "text/plain; charset=utf-8"
        elif "json" in spec:
            self.body, self.content_type = json.dumps(spec["json"]).encode("utf-8"), "application/json"
        elif "body_b64" in spec:
            try:
                self.body = base64.b64decode(spec["body_b64"], validate=True)
            except (TypeError, ValueError):
                raise ScriptError(f"{where}: body_b64 is not valid base64") from None
            self.content_type = "application/octet-stream"
        else:
            self.body, self.content_type = DEFAULT_BODY, DEFAULT_CONTENT_TYPE
        delay = spec.get("delay_ms", 0)
        if not isinstance(delay, (int, float)) or isinstance(delay, bool) or not 0 <= delay <= MAX_DELAY_MS:
            raise ScriptError(f"{where}: delay_ms must be a number from 0 to {MAX_DELAY_MS}")
        self.delay = delay / 1000.0
        self.close = spec.get("close", False)
        if not isinstance(self.close, bool):
            raise ScriptError(f"{where}: close must be true or false")
        self.spec = spec


class Rule:
    MATCH_FIELDS = {"method", "path", "path_regex"}

    def __init__(self, spec, where):
        if not isinstance(spec, dict):
            raise ScriptError(f"{where}: a rule must be an object")
        method = spec.get("method")
        if method is None:
            self.methods = None
        elif isinstance(method, str) and method:
            self.methods = {method.upper()}
        elif isinstance(method, list) and method and all(isinstance(m, str) and m for m in method):
            self.methods = {m.upper() for m in method}
        else:
            raise ScriptError(f"{where}: method must be a name or a list of names")
        self.prefix = spec.get("path")
        if self.prefix is not None and not isinstance(self.prefix, str):
            raise ScriptError(f"{where}: path must be a string")
        regex = spec.get("path_regex")
        if regex is not None:
            if not isinstance(regex, str):
                raise ScriptError(f"{where}: path_regex must be a string")
            try:
                self.regex = re.compile(regex)
            except re.error as e:
                raise ScriptError(f"{where}: path_regex: {e}") from None
        else:
            self.regex = None
        if "responses" in spec:
            unknown = set(spec) - self.MATCH_FIELDS - {"responses"}
            if unknown:
                raise ScriptError(f"{where}: unknown field(s) {', '.join(sorted(unknown))}")
            steps = spec["responses"]
            if not isinstance(steps, list) or not steps:
                raise ScriptError(f"{where}: responses must be a non-empty list")
            self.steps = [Step(s, f"{where}, response {i}") for i, s in enumerate(steps)]
        else:
            self.steps = [Step({k: v for k, v in spec.items() if k not in self.MATCH_FIELDS}, where)]
        self.spec = spec
        self.restart()

    def restart(self):
        self.step = 0
        self.used = 0  # requests answered by the current step
        self.hits = 0

    def matches(self, method, path):
        if self.methods is not None and method.upper() not in self.methods:
            return False
        if self.prefix is not None and not path.startswith(self.prefix):
            return False
        if self.regex is not None and not self.regex.search(path):
            return False
        return True

    def take(self):
        """The step for one more request, or None once the rule is spent."""
        while self.step < len(self.steps):
            step = self.steps[self.step]
            last = self.step == len(self.steps) - 1
            times = step.times if step.times is not None else (None if last else 1)
            if times is None or self.used < times:
                self.used += 1
                self.hits += 1
                return step
            self.step += 1
            self.used = 0
        return None

    def describe(self):
        return {"rule": self.spec, "step": self.step, "used": self.used, "hits": self.hits,
                "spent": self.step >= len(self.steps)}


def parse_script(doc):
    if isinstance(doc, dict):
        if set(doc) - {"rules"}:
            raise ScriptError(f"unknown field(s) {', '.join(sorted(set(doc) - {'rules'}))}")
        doc = doc.get("rules", [])
    if not isinstance(doc, list):
        raise ScriptError('a script is {"rules": [...]} or a list of rules')
    return [Rule(r, f"rule {i}") for i, r in enumerate(doc)]


# ---------------------------------------------------------------- state


def _no_constant(name):
    # NaN and Infinity are not JSON: such a body gets no body_json, so the
    # records stay readable by strict JSON parsers.
    raise ValueError(f"not JSON: {name}")


def _now():
    t = time.time()
    stamp = datetime.datetime.fromtimestamp(t, datetime.timezone.utc)
    return t, stamp.strftime("%Y-%m-%dT%H:%M:%S.%fZ")


class State:
    def __init__(self, startup_script, state_dir, max_records, max_body, quiet):
        self.lock = threading.Lock()
        self.startup_script = startup_script
        self.rules = parse_script(startup_script)
        self.records = collections.deque(maxlen=max_records)
        self.next_index = 0
        self.dropped = 0
        self.max_body = max_body
        self.quiet = quiet
        self.port = None
        self.journal = None
        if state_dir:
            os.makedirs(state_dir, exist_ok=True)
            self.journal = open(os.path.join(state_dir, "requests.jsonl"), "a", encoding="utf-8")

    def choose(self, method, path):
        """Picks the answer for a request: (rule index or None, step or None)."""
        with self.lock:
            for i, rule in enumerate(self.rules):
                if rule.matches(method, path):
                    step = rule.take()
                    if step is not None:
                        return i, step
        return None, None

    def add(self, record):
        with self.lock:
            record["index"] = self.next_index
            self.next_index += 1
            if len(self.records) == self.records.maxlen:
                self.dropped += 1
            self.records.append(record)
            if self.journal:
                self.journal.write(json.dumps(record, ensure_ascii=False) + "\n")
                self.journal.flush()

    def query(self, since=0, path=None, prefix=None, method=None, limit=None):
        with self.lock:
            out = []
            for r in self.records:
                if r["index"] < since:
                    continue
                if path is not None and r["path"] != path:
                    continue
                if prefix is not None and not r["path"].startswith(prefix):
                    continue
                if method is not None and r["method"].upper() != method.upper():
                    continue
                out.append(r)
                if limit is not None and len(out) >= limit:
                    break
            return out, self.next_index

    def set_script(self, doc):
        rules = parse_script(doc)
        with self.lock:
            self.rules = rules

    def reset(self):
        rules = parse_script(self.startup_script)
        with self.lock:
            self.records.clear()
            self.dropped = 0
            self.rules = rules
            return self.next_index

    def health(self):
        with self.lock:
            return {"status": "ok", "port": self.port, "next": self.next_index,
                    "recorded": len(self.records), "dropped": self.dropped}

    def script(self):
        with self.lock:
            return {"rules": [r.describe() for r in self.rules]}

    def close(self):
        with self.lock:
            if self.journal:
                self.journal.close()
                self.journal = None


# ---------------------------------------------------------------- HTTP


def split_target(target):
    """Path and raw query of a request target (origin or absolute form)."""
    m = re.match(r"^[A-Za-z][A-Za-z0-9+.-]*://[^/?#]*", target)
    if m:
        target = target[m.end():] or "/"
    target = target.split("#", 1)[0]
    path, _, query = target.partition("?")
    return path, query


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    # An answer goes out in two writes (head, body): without TCP_NODELAY the
    # body waits for the client's delayed ACK, 40 ms a request.
    disable_nagle_algorithm = True
    server_version = "kelvane-test-receiver"
    sys_version = ""
    timeout = DEFAULT_IDLE_TIMEOUT

    @property
    def state(self):
        return self.server.state

    # Every method goes through one handler, whatever its name.
    def handle_one_request(self):
        try:
            self.raw_requestline = self.rfile.readline(65537)
            if len(self.raw_requestline) > 65536:
                self.requestline = self.request_version = self.command = ""
                self.send_error(414)
                return
            if not self.raw_requestline:
                self.close_connection = True
                return
            if not self.parse_request():
                return
            self._responded = False
            try:
                self.serve()
            except (ConnectionError, TimeoutError):
                raise
            except Exception:
                self.log_error("internal error: %s", traceback.format_exc())
                if not self._responded:
                    self.answer(500, {"error": "internal error of the test receiver"}, close=True)
                self.close_connection = True
            self.wfile.flush()
        except (TimeoutError, ConnectionError):
            self.close_connection = True

    def log_message(self, fmt, *args):
        if not self.state.quiet:
            sys.stderr.write("%s %s\n" % (self.log_date_time_string(), fmt % args))

    def log_request(self, code="-", size="-"):
        pass  # one line per request comes from serve()

    def finish(self):
        try:
            super().finish()
        finally:
            if getattr(self, "_linger", False):
                self.drain()

    def drain(self):
        """After an answer sent without reading the whole request, reads and
        drops what the client still sends (for a bounded time), so that
        closing with unread data does not reset the connection before the
        client has read the answer."""
        try:
            self.connection.shutdown(socket.SHUT_WR)
            deadline = time.monotonic() + LINGER_SECONDS
            dropped = 0
            while dropped < LINGER_BYTES:
                left = deadline - time.monotonic()
                if left <= 0:
                    break
                self.connection.settimeout(left)
                data = self.connection.recv(1 << 16)
                if not data:
                    break
                dropped += len(data)
        except OSError:
            pass

    # ------------------------------------------------------------ body

    def read_body(self):
        te = self.headers.get_all("Transfer-Encoding")
        if te:
            codings = [c.strip().lower() for v in te for c in v.split(",") if c.strip()]
            if codings != ["chunked"]:
                raise BodyError(501, f"unsupported transfer encoding {', '.join(codings)!r}")
            if self.headers.get("Content-Length") is not None:
                # Both framings given: chunked wins, and the connection is not reused.
                self.close_connection = True
            return self.read_chunked()
        lengths = self.headers.get_all("Content-Length")
        if not lengths:
            return b"", []
        values = {v.strip() for v in lengths}
        if len(values) != 1 or not re.fullmatch(r"[0-9]{1,18}", next(iter(values))):
            raise BodyError(400, f"invalid Content-Length {', '.join(lengths)!r}")
        n = int(next(iter(values)))
        if n > self.state.max_body:
            raise BodyError(413, f"body of {n} bytes exceeds the limit of {self.state.max_body} bytes")
        data = self.rfile.read(n)
        if len(data) != n:
            raise BodyError(400, f"body ended after {len(data)} of {n} bytes")
        return data, []

    def read_chunked(self):
        body = bytearray()
        while True:
            line = self.rfile.readline(4098)
            if not line.endswith(b"\n"):
                raise BodyError(400, "malformed chunked body: bad or missing chunk size line")
            size_text = line.split(b";", 1)[0].strip()
            if not re.fullmatch(rb"[0-9A-Fa-f]{1,15}", size_text):
                raise BodyError(400, f"malformed chunked body: bad chunk size {size_text[:32]!r}")
            size = int(size_text, 16)
            if size == 0:
                break
            if len(body) + size > self.state.max_body:
                raise BodyError(413, f"chunked body exceeds the limit of {self.state.max_body} bytes")
            data = self.rfile.read(size)
            if len(data) != size:
                raise BodyError(400, "malformed chunked body: chunk ended early")
            body += data
            if self.rfile.readline(3) not in (b"\r\n", b"\n"):
                raise BodyError(400, "malformed chunked body: chunk not followed by CRLF")
        trailers = []
        while True:
            line = self.rfile.readline(65537)
            if not line.endswith(b"\n"):
                raise BodyError(400, "malformed chunked body: unterminated trailer section")
            if line in (b"\r\n", b"\n"):
                break
            if len(trailers) >= MAX_TRAILERS:
                raise BodyError(400, "malformed chunked body: too many trailers")
            name, sep, value = line.decode("latin-1").partition(":")
            if not sep:
                raise BodyError(400, "malformed chunked body: bad trailer line")
            trailers.append([name.strip(), value.strip()])
        return bytes(body), trailers

    # ------------------------------------------------------------ answers

    def answer(self, status, body=None, headers=(), content_type=None, close=False):
        """Sends one response. body: bytes, or a JSON-able value."""
        if body is None:
            payload, ctype = DEFAULT_BODY, DEFAULT_CONTENT_TYPE
        elif isinstance(body, (bytes, bytearray)):
            payload, ctype = bytes(body), content_type or "application/octet-stream"
        else:
            payload, ctype = json.dumps(body).encode("utf-8"), "application/json"
        if content_type:
            ctype = content_type
        no_body = status in (204, 304) or 100 <= status < 200
        self._responded = True
        self.send_response(status)
        names = {n.lower() for n, _ in headers}
        for name, value in headers:
            if name.lower() in ("content-length", "transfer-encoding"):
                continue
            if name.lower() == "connection" and "close" in value.lower():
                close = True
            self.send_header(name, value)
        if not no_body:
            if "content-type" not in names:
                self.send_header("Content-Type", ctype)
            self.send_header("Content-Length", str(len(payload)))
        if close:
            self.close_connection = True
            if "connection" not in names:
                self.send_header("Connection", "close")
        self.end_headers()
        if not no_body and self.command != "HEAD":
            self.wfile.write(payload)
        return len(payload)

    # ------------------------------------------------------------ dispatch

    def serve(self):
        # The target as sent: the base class folds a leading "//" of self.path.
        words = self.requestline.split()
        path, raw_query = split_target(words[1] if len(words) >= 2 else self.path)
        try:
            raw, trailers = self.read_body()
            body_error = None
        except BodyError as e:
            raw, trailers, body_error = b"", [], e
            self.close_connection = True
            self._linger = True

        if path == CONTROL_PREFIX or path.startswith(CONTROL_PREFIX + "/"):
            if body_error:
                self.answer(body_error.status, {"error": str(body_error)}, close=True)
                return
            self.control(path[len(CONTROL_PREFIX):], raw_query, raw)
            return

        t, stamp = _now()
        codings = content_codings(self.headers)
        record = {
            "index": None,
            "time": stamp,
            "time_unix": t,
            "method": self.command,
            "path": path,
            "raw_query": raw_query,
            "query": urllib.parse.parse_qs(raw_query, keep_blank_values=True),
            "headers": [[k, v] for k, v in self.headers.items()],
            "trailers": trailers,
            "content_encoding": codings,
            "body_size": len(raw),
            "body_b64": "",
            "body_text": None,
            "body_json": None,
            "error": None,
            "status": None,
            "rule": None,
        }
        step = None
        if body_error:
            record["error"] = str(body_error)
            record["status"] = body_error.status
        else:
            try:
                body = decode_body(raw, codings, self.state.max_body)
            except DecodeError as e:
                record["error"] = str(e)
                body = b""
            if any(c != "identity" for c in codings):
                record["raw_body_b64"] = base64.b64encode(raw).decode("ascii")
            record["body_b64"] = base64.b64encode(body).decode("ascii")
            try:
                record["body_text"] = body.decode("utf-8")
            except UnicodeDecodeError:
                pass
            if record["body_text"]:
                try:
                    record["body_json"] = json.loads(record["body_text"], parse_constant=_no_constant)
                except ValueError:
                    pass
            record["rule"], step = self.state.choose(self.command, path)
            record["status"] = step.status if step else 200
            if step and step.close:
                record["status"] = None
        self.state.add(record)
        self.log_message('%s %s -> %s%s (%d bytes)%s', self.command, self.path,
                         record["status"] if record["status"] is not None else "closed",
                         "" if record["rule"] is None else f" by rule {record['rule']}",
                         len(raw), f" error: {record['error']}" if record["error"] else "")

        if body_error:
            self.answer(body_error.status, {"error": str(body_error)}, close=True)
            return
        if step is None:
            self.answer(200)
            return
        if step.delay:
            time.sleep(step.delay)  # the scripted answer is a slow server
        if step.close:
            self._responded = True
            self.close_connection = True
            try:
                self.connection.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass
            return
        self.answer(step.status, step.body, step.headers, step.content_type)

    def control(self, sub, raw_query, raw):
        query = urllib.parse.parse_qs(raw_query, keep_blank_values=True)

        def one(name, conv=str):
            values = query.get(name)
            if not values:
                return None
            try:
                return conv(values[-1])
            except ValueError:
                raise BodyError(400, f"bad value {values[-1]!r} for {name}") from None

        def nonneg(text):
            if not re.fullmatch(r"[0-9]{1,18}", text):
                raise ValueError(text)
            return int(text)

        routes = {
            "/health": ("GET",), "/requests": ("GET",), "/script": ("GET", "POST"), "/reset": ("POST",),
        }
        if sub not in routes:
            self.answer(404, {"error": f"unknown control endpoint {CONTROL_PREFIX + sub!r}"})
            return
        if self.command not in routes[sub] and not (self.command == "HEAD" and "GET" in routes[sub]):
            self.answer(405, {"error": f"{self.command} not allowed on {CONTROL_PREFIX + sub}"},
                        headers=[("Allow", ", ".join(routes[sub]))])
            return
        try:
            if sub == "/health":
                self.answer(200, self.state.health())
            elif sub == "/requests":
                records, nxt = self.state.query(since=one("since", nonneg) or 0, path=one("path"),
                                                prefix=one("path_prefix"), method=one("method"),
                                                limit=one("limit", nonneg))
                self.answer(200, {"requests": records, "next": nxt})
            elif sub == "/script" and self.command == "POST":
                try:
                    body = decode_body(raw, content_codings(self.headers), self.state.max_body)
                    doc = json.loads(body.decode("utf-8"))
                    self.state.set_script(doc)
                except (DecodeError, ValueError) as e:  # ScriptError and JSON errors are ValueErrors
                    raise BodyError(400, f"invalid script: {e}") from None
                self.answer(200, {"status": "ok", "rules": len(self.state.script()["rules"])})
            elif sub == "/script":
                self.answer(200, self.state.script())
            elif sub == "/reset":
                self.answer(200, {"status": "ok", "next": self.state.reset()})
        except BodyError as e:
            self.answer(e.status, {"error": str(e)})


class ReceiverServer(ThreadingHTTPServer):
    daemon_threads = True
    allow_reuse_address = True
    request_queue_size = 128

    def __init__(self, address, family, state):
        self.address_family = family
        self.state = state
        super().__init__(address, Handler)

    def server_bind(self):
        # No reverse name look-up of the address (HTTPServer would do one).
        socketserver.TCPServer.server_bind(self)
        self.server_name = self.server_address[0]
        self.server_port = self.server_address[1]


# ---------------------------------------------------------------- main


def loopback_address(host):
    """(address, family) for a loopback host, or raises ValueError."""
    if host == "localhost":
        return "127.0.0.1", socket.AF_INET
    text = host[1:-1] if host.startswith("[") and host.endswith("]") else host
    try:
        ip = ipaddress.ip_address(text)
    except ValueError:
        raise ValueError(f"refusing to listen on {host!r}: not an IP address "
                         "(the test receiver listens on loopback addresses only)") from None
    if not ip.is_loopback:
        raise ValueError(f"refusing to listen on {host}: not a loopback address "
                         "(the test receiver listens on loopback addresses only)")
    return str(ip), socket.AF_INET6 if ip.version == 6 else socket.AF_INET


def write_port_file(path, port):
    tmp = f"{path}.tmp{os.getpid()}"
    with open(tmp, "w", encoding="ascii") as f:
        f.write(f"{port}\n")
    os.replace(tmp, path)


def parse_args(argv):
    p = argparse.ArgumentParser(
        prog="test_receiver.py",
        description="Local test receiver: a loopback HTTP server that records every request "
                    "(method, path, query, headers, decoded body) and answers scripted status codes.",
        epilog=HELP_EPILOG, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--host", default="127.0.0.1",
                   help="loopback address to listen on (default 127.0.0.1); others are refused")
    p.add_argument("--port", type=int, required=True,
                   help="TCP port; 0 picks a free one (see --port-file)")
    p.add_argument("--port-file", metavar="FILE",
                   help="write the listening port to FILE once ready")
    p.add_argument("--state-dir", metavar="DIR",
                   help="append each record as a JSON line to DIR/requests.jsonl (DIR is created)")
    p.add_argument("--script", metavar="FILE", help="JSON script of answers (format below)")
    p.add_argument("--max-body", type=int, default=DEFAULT_MAX_BODY, metavar="BYTES",
                   help=f"largest request body, raw and decoded (default {DEFAULT_MAX_BODY})")
    p.add_argument("--max-records", type=int, default=DEFAULT_MAX_RECORDS, metavar="N",
                   help=f"records kept in memory, oldest dropped first (default {DEFAULT_MAX_RECORDS})")
    p.add_argument("--quiet", action="store_true", help="no line per request on stderr")
    args = p.parse_args(argv)
    if not 0 <= args.port <= 65535:
        p.error("--port must be from 0 to 65535")
    if args.max_body < 1 or args.max_records < 1:
        p.error("--max-body and --max-records must be positive")
    return p, args


def main(argv=None):
    parser, args = parse_args(argv)
    try:
        address, family = loopback_address(args.host)
    except ValueError as e:
        parser.exit(2, f"test_receiver.py: error: {e}\n")

    script = []
    if args.script:
        try:
            with open(args.script, encoding="utf-8") as f:
                script = json.load(f)
            parse_script(script)
        except (OSError, ValueError) as e:
            parser.exit(2, f"test_receiver.py: error: --script {args.script}: {e}\n")

    try:
        state = State(script, args.state_dir, args.max_records, args.max_body, args.quiet)
    except OSError as e:
        parser.exit(2, f"test_receiver.py: error: --state-dir {args.state_dir}: {e}\n")
    try:
        server = ReceiverServer((address, args.port), family, state)
    except OSError as e:
        parser.exit(1, f"test_receiver.py: error: cannot listen on {args.host} port {args.port}: {e}\n")
    state.port = server.server_address[1]

    def stop(signum, frame):
        threading.Thread(target=server.shutdown, daemon=True).start()

    signal.signal(signal.SIGTERM, stop)
    signal.signal(signal.SIGINT, stop)

    host_in_url = f"[{address}]" if family == socket.AF_INET6 else address
    print(f"listening on http://{host_in_url}:{state.port}", flush=True)
    if args.port_file:
        write_port_file(args.port_file, state.port)
    try:
        server.serve_forever(poll_interval=0.2)
    finally:
        server.server_close()
        state.close()
    return 0


if __name__ == "__main__":
    sys.exit(main())
