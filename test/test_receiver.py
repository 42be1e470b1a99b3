"""End-to-end tests of the local test receiver (tools/test_receiver.py),
driven with curl and urllib over loopback."""

import base64
import gzip
import http.client
import json
import os
import socket
import subprocess
import sys
import time
import urllib.error
import urllib.request
import zlib
from pathlib import Path

import pytest

SOURCE = Path(os.environ.get("KELVANE_SOURCE", Path(__file__).resolve().parents[1]))
sys.path.insert(0, str(SOURCE / "tools"))

from receiver_client import Receiver, ReceiverError, poll  # noqa: E402

RECEIVER = SOURCE / "tools" / "test_receiver.py"
PYTHON = "/usr/bin/python3"
ZSTD = "/usr/bin/zstd"
OPENER = urllib.request.build_opener(urllib.request.ProxyHandler({}))

# Text with repetition (so it compresses) and non-ASCII characters.
PAYLOAD = ("série température=21.5°C host=ħøst-01 " * 300).encode("utf-8")


@pytest.fixture(scope="module")
def shared():
    with Receiver() as rx:
        yield rx


@pytest.fixture
def rx(shared):
    shared.reset()
    return shared


def send(url, method="GET", data=None, headers=None, timeout=10):
    req = urllib.request.Request(url, data=data, method=method, headers=headers or {})
    try:
        with OPENER.open(req, timeout=timeout) as resp:
            return resp.status, resp.headers, resp.read()
    except urllib.error.HTTPError as e:
        return e.code, e.headers, e.read()


def curl(tmp_path, url, *args):
    """Runs curl; returns (status, headers of the final answer, body)."""
    body_file, header_file = tmp_path / "curl.body", tmp_path / "curl.headers"
    p = subprocess.run(["curl", "-sS", "--noproxy", "*", "--max-time", "20", "-o", str(body_file),
                        "-D", str(header_file), "-w", "%{http_code}", *args, url],
                       capture_output=True, timeout=30)
    assert p.returncode == 0, p.stderr.decode()
    blocks = header_file.read_bytes().decode("latin-1").strip().split("\r\n\r\n")
    headers = {}
    for line in blocks[-1].split("\r\n")[1:]:
        name, _, value = line.partition(":")
        headers[name.strip().lower()] = value.strip()
    return int(p.stdout), headers, body_file.read_bytes()


def zstd_compress(data):
    return subprocess.run([ZSTD, "-q", "-c"], input=data, capture_output=True, check=True).stdout


def zstd_v05_frame(data):
    """A frame of the legacy 0.5 zstd format built from raw blocks: magic,
    one header byte (window log 11), blocks of [type raw | 19-bit size] and
    the end block."""
    out = bytearray((0xFD2FB525).to_bytes(4, "little")) + b"\x00"
    for i in range(0, len(data), 2048):
        block = data[i:i + 2048]
        n = len(block)
        out += bytes([0x40 | (n >> 16), (n >> 8) & 0xFF, n & 0xFF]) + block
    return bytes(out + b"\xc0\x00\x00")


def raw_deflate(data):
    c = zlib.compressobj(6, zlib.DEFLATED, -15)
    return c.compress(data) + c.flush()


def raw_exchange(port, request, timeout=10):
    """Sends raw bytes on one connection, returns everything answered until
    the server closes it."""
    with socket.create_connection(("127.0.0.1", port), timeout=timeout) as s:
        s.sendall(request)
        chunks = []
        while True:
            data = s.recv(65536)
            if not data:
                return b"".join(chunks)
            chunks.append(data)


# ------------------------------------------------------------------ recording

METHOD_CASES = [
    # method, target, path, query
    ("GET", "/", "/", {}),
    ("POST", "/api/v1/series?api_key=abc&x=1&x=2&empty=", "/api/v1/series",
     {"api_key": ["abc"], "x": ["1", "2"], "empty": [""]}),
    ("PUT", "/a%20b/c", "/a%20b/c", {}),
    ("DELETE", "//double//slash?q=%C3%A9", "//double//slash", {"q": ["é"]}),
    ("PATCH", "/_receiverless", "/_receiverless", {}),
    ("OPTIONS", "/intake/", "/intake/", {}),
    ("HEAD", "/head", "/head", {}),
    ("PURGE", "/custom/method", "/custom/method", {}),
]


@pytest.mark.parametrize("client", ["curl", "urllib"])
def test_every_method_and_path_is_recorded(rx, tmp_path, client):
    for i, (method, target, _, _) in enumerate(METHOD_CASES):
        body = None if method in ("GET", "HEAD") else f"body {i}".encode()
        if client == "curl":
            args = ["-X", method, "-H", f"X-Case: {i}"]
            if method == "HEAD":
                args = ["-I", "-H", f"X-Case: {i}"]
            if body is not None:
                args += ["--data-binary", body.decode()]
            status, headers, answer = curl(tmp_path, rx.url + target, *args)
            if method == "HEAD":  # with -I, curl writes the headers where the body goes
                assert answer.startswith(b"HTTP/1.1 200 OK\r\n")
                answer = b""
        else:
            status, headers, answer = send(rx.url + target, method, body, {"X-Case": str(i)})
        assert status == 200, (method, target)
        assert headers["content-type"] == "application/json"
        assert answer == (b"" if method == "HEAD" else b"{}"), (method, target)

    records = rx.requests()
    assert [(r.method, r.path, r.query) for r in records] == \
        [(m, p, q) for m, _, p, q in METHOD_CASES]
    for i, r in enumerate(records):
        assert r.header("x-case") == str(i)
        assert r.header("Host") == f"127.0.0.1:{rx.port}"
        assert r.status == 200 and r["rule"] is None and r.error is None
        expected = b"" if METHOD_CASES[i][0] in ("GET", "HEAD") else f"body {i}".encode()
        assert r.body == expected and r["body_size"] == len(expected)
    assert [r.index for r in records] == list(range(records[0].index, records[0].index + len(records)))


def test_keep_alive_pipelining_and_chunked_trailers(rx, tmp_path):
    # Two requests written at once on one connection: a chunked body with a
    # chunk extension and a trailer, then a Content-Length body that closes.
    req = (b"POST /chunked?a=1 HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n"
           b"5;ext=1\r\nhello\r\n"
           b"7\r\n, world\r\n"
           b"0\r\nX-Checksum: 42\r\n\r\n"
           b"PUT /second HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\nConnection: close\r\n\r\nabc")
    answer = raw_exchange(rx.port, req)
    assert answer.count(b"HTTP/1.1 200 OK\r\n") == 2

    first, second = rx.wait_for_requests(2)
    assert (first.method, first.path, first.body, first["body_size"]) == ("POST", "/chunked", b"hello, world", 12)
    assert first["trailers"] == [["X-Checksum", "42"]]
    assert (second.method, second.path, second.body) == ("PUT", "/second", b"abc")

    # curl: several URLs in one run reuse the connection; a chunked upload.
    big = os.urandom(200_000)
    (tmp_path / "big").write_bytes(big)
    p = subprocess.run(["curl", "-sS", "--noproxy", "*", "--max-time", "20", "-w", "%{num_connects}\n"]
                       + [a for k in ("k1", "k2", "k3") for a in ("-o", "/dev/null", f"{rx.url}/{k}")],
                       capture_output=True, check=True, timeout=30)
    assert p.stdout.decode().split() == ["1", "0", "0"]
    status, _, _ = curl(tmp_path, rx.url + "/upload", "-H", "Transfer-Encoding: chunked",
                        "--data-binary", f"@{tmp_path / 'big'}")
    assert status == 200
    upload = rx.wait_for_request(path="/upload")
    assert upload.header("transfer-encoding") == "chunked"
    assert upload.body == big and upload.text is None


# ------------------------------------------------------------------ bodies

def _two_gzip_members(data):
    return gzip.compress(data[:1000]) + gzip.compress(data[1000:])


ENCODED_CASES = [
    ("deflate", zlib.compress),
    ("deflate", raw_deflate),
    ("gzip", gzip.compress),
    ("x-gzip", gzip.compress),
    ("gzip", _two_gzip_members),
    ("zstd", zstd_compress),
    ("zstd", lambda d: zstd_compress(d[:1000]) + zstd_compress(d[1000:])),
    ("zstd", zstd_v05_frame),
    ("gzip, zstd", lambda d: zstd_compress(gzip.compress(d))),
    ("identity", lambda d: d),
]


@pytest.mark.parametrize("encoding,encode", ENCODED_CASES,
                         ids=["zlib", "raw-deflate", "gzip", "x-gzip", "gzip-2-members", "zstd",
                              "zstd-2-frames", "zstd-legacy-0.5", "gzip-then-zstd", "identity"])
def test_compressed_bodies_are_decoded(rx, tmp_path, encoding, encode):
    wire = encode(PAYLOAD)
    (tmp_path / "body").write_bytes(wire)
    status, _, _ = curl(tmp_path, rx.url + "/curl", "-H", f"Content-Encoding: {encoding}",
                        "--data-binary", f"@{tmp_path / 'body'}")
    assert status == 200
    status, _, _ = send(rx.url + "/urllib", "POST", wire, {"Content-Encoding": encoding})
    assert status == 200

    for r in rx.wait_for_requests(2):
        assert r.error is None, r.error
        assert r.body == PAYLOAD
        assert r.text == PAYLOAD.decode("utf-8")
        assert r["body_size"] == len(wire)
        assert r.raw_body == wire
        assert r["content_encoding"] == [c.strip() for c in encoding.split(",")]


def test_json_body_is_parsed(rx):
    doc = {"series": [{"metric": "cpu", "points": [[1, 0.5]]}]}
    send(rx.url + "/api/v1/series", "POST", zlib.compress(json.dumps(doc).encode()),
         {"Content-Encoding": "deflate", "Content-Type": "application/json"})
    r = rx.wait_for_request()
    assert r["body_json"] == doc and r.json() == doc
    # Not JSON (NaN is no JSON value): no body_json, the text is kept.
    for i, text in enumerate([b"NaN", b"{\"a\": Infinity}", b"{broken"]):
        send(f"{rx.url}/nojson/{i}", "POST", text)
    for r, text in zip(rx.wait_for_requests(3, path_prefix="/nojson/"), ["NaN", '{"a": Infinity}', "{broken"]):
        assert r["body_json"] is None and r.text == text
    raw = send(rx.url + "/_receiver/requests?path_prefix=/nojson/")[2]
    json.loads(raw, parse_constant=lambda c: pytest.fail(f"records hold {c}"))


def _truncate(data):
    return data[:len(data) // 2]


MALFORMED_CASES = [
    # encoding, body, expected text in the error
    ("gzip", b"definitely not gzip", "gzip: "),
    ("gzip", _truncate(gzip.compress(PAYLOAD)), "gzip: truncated stream"),
    ("gzip", gzip.compress(b"ok") + b"junk", "gzip: trailing data"),
    ("deflate", b"\x00\x01\x02 not deflate", "deflate: "),
    ("deflate", _truncate(zlib.compress(PAYLOAD)), "deflate: truncated stream"),
    ("zstd", (0xFD2FB528).to_bytes(4, "little") + b"\xff" * 20, "zstd: "),
    ("zstd", _truncate(zstd_compress(PAYLOAD)), "zstd: "),
    ("zstd", gzip.compress(PAYLOAD), "zstd: not a zstd frame"),
    ("zstd", b"ab", "zstd: body too short"),
    ("br", b"whatever", "unsupported content encoding 'br'"),
    ("gzip, compress", gzip.compress(b"x"), "unsupported content encoding 'compress'"),
]


def test_malformed_bodies_are_recorded_with_an_error(rx):
    for i, (encoding, body, _) in enumerate(MALFORMED_CASES):
        status, _, answer = send(f"{rx.url}/bad/{i}", "POST", body, {"Content-Encoding": encoding})
        assert (status, answer) == (200, b"{}"), encoding

    records = rx.wait_for_requests(len(MALFORMED_CASES))
    for r, (encoding, body, expected) in zip(records, MALFORMED_CASES):
        assert r.error is not None and expected in r.error, (encoding, r.error)
        assert r.body == b"" and r.raw_body == body and r["body_size"] == len(body)

    # Still serving, and still decoding.
    send(rx.url + "/good", "POST", gzip.compress(b"fine"), {"Content-Encoding": "gzip"})
    good = rx.wait_for_request(path="/good")
    assert (good.error, good.body) == (None, b"fine")
    assert rx.health()["status"] == "ok"


def test_size_limits_apply_to_raw_and_decoded_bodies():
    limit = 4096
    bomb = b"\0" * (limit * 50)
    with Receiver(extra_args=["--max-body", str(limit), "--quiet"]) as rx:
        cases = [
            ("gzip", gzip.compress(bomb), "gzip: decompressed body exceeds 4096 bytes"),
            ("deflate", zlib.compress(bomb), "deflate: decompressed body exceeds 4096 bytes"),
            ("zstd", zstd_compress(bomb), "zstd: decompressed body exceeds 4096 bytes"),
        ]
        for encoding, body, _ in cases:
            assert len(body) < limit
            assert send(rx.url + "/bomb", "POST", body, {"Content-Encoding": encoding})[0] == 200
        for r, (_, _, expected) in zip(rx.wait_for_requests(len(cases)), cases):
            assert r.error == expected

        # Exactly at the limit is fine; one byte over is refused with 413.
        assert send(rx.url + "/at", "POST", b"a" * limit)[0] == 200
        status, _, answer = send(rx.url + "/over", "POST", b"a" * (limit + 1))
        assert status == 413 and b"exceeds the limit" in answer
        over = rx.wait_for_request(path="/over")
        assert over.status == 413 and "exceeds the limit of 4096 bytes" in over.error
        # Far over: the answer still reaches a client that is busy sending.
        assert send(rx.url + "/far-over", "POST", os.urandom(4 << 20))[0] == 413
        assert rx.wait_for_request(path="/at").body == b"a" * limit


FRAMING_CASES = [
    # raw request, expected status, expected text in the recorded error
    (b"POST /f HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\nhello\r\n0\r\n\r\n",
     400, "bad chunk size"),
    (b"POST /f HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhelloXX0\r\n\r\n",
     400, "not followed by CRLF"),
    (b"POST /f HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n+5\r\nhello\r\n0\r\n\r\n",
     400, "bad chunk size"),
    (b"POST /f HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhel",
     400, "chunk ended early"),
    (b"POST /f HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n",
     400, "unterminated trailer"),
    (b"POST /f HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip, chunked\r\n\r\n0\r\n\r\n",
     501, "unsupported transfer encoding"),
    (b"POST /f HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\nContent-Length: 6\r\n\r\nhello!",
     400, "invalid Content-Length"),
    (b"POST /f HTTP/1.1\r\nHost: x\r\nContent-Length: -1\r\n\r\n", 400, "invalid Content-Length"),
    (b"POST /f HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\n\r\nshort", 400, "body ended after 5 of 10"),
]


def test_bad_framing_is_answered_recorded_and_survived(rx):
    for raw, status, _ in FRAMING_CASES:
        with socket.create_connection(("127.0.0.1", rx.port), timeout=10) as s:
            s.sendall(raw)
            s.shutdown(socket.SHUT_WR)  # a truncated body ends with the connection
            answer = b""
            while chunk := s.recv(65536):
                answer += chunk
        assert answer.startswith(f"HTTP/1.1 {status} ".encode()), (raw, answer[:80])

    records = rx.wait_for_requests(len(FRAMING_CASES))
    for r, (raw, status, expected) in zip(records, FRAMING_CASES):
        assert r.status == status and expected in r.error, (raw, r.error)
    assert send(rx.url + "/after")[0] == 200


# ------------------------------------------------------------------ scripts

def test_503_three_times_then_200_with_retry_after(rx, tmp_path):
    rx.set_script({"rules": [{
        "method": "POST", "path": "/api/v1/",
        "responses": [
            {"status": 503, "times": 3, "headers": {"Retry-After": "7"}, "json": {"errors": ["busy"]}},
            {"status": 200, "body": "accepted"},
        ]}]})
    answers = []
    for i in range(5):
        status, headers, body = curl(tmp_path, f"{rx.url}/api/v1/series", "--data-binary", f"n={i}")
        answers.append((status, headers.get("retry-after"), body))
    assert answers == [(503, "7", b'{"errors": ["busy"]}')] * 3 + [(200, None, b"accepted")] * 2

    # Other methods and paths get the default answer and leave the sequence alone.
    assert send(rx.url + "/api/v1/series")[0] == 200
    assert send(rx.url + "/other", "POST", b"x")[0] == 200

    records = rx.requests(path="/api/v1/series", method="POST")
    assert [(r.status, r["rule"]) for r in records] == [(503, 0)] * 3 + [(200, 0)] * 2
    assert [r.text for r in records] == [f"n={i}" for i in range(5)]
    progress = rx.get_script()["rules"][0]
    assert (progress["step"], progress["hits"], progress["spent"]) == (1, 5, False)


def test_rules_match_in_order_by_method_prefix_and_regex(rx):
    rx.set_script([
        {"method": ["put", "DELETE"], "path": "/api/", "status": 404, "json": {"error": "gone"}},
        {"path_regex": r"^/intake/?$", "responses": [{"status": 429}, {"status": 202}]},
        {"path": "/once", "responses": [{"status": 418, "times": 2}]},
        {"path": "/once", "status": 500},
        {"path": "/bin", "body_b64": base64.b64encode(b"\x00\xff").decode(),
         "headers": [["X-A", "1"], ["X-A", "2"]]},
    ])
    expected = [
        ("PUT", "/api/v1/x", 404, b'{"error": "gone"}'),
        ("POST", "/api/v1/x", 200, b"{}"),
        ("DELETE", "/api/", 404, b'{"error": "gone"}'),
        ("GET", "/intake", 429, b"{}"),
        ("POST", "/intake/", 202, b"{}"),
        ("GET", "/intake", 202, b"{}"),
        ("GET", "/intake/more", 200, b"{}"),
        ("GET", "/once", 418, b"{}"),
        ("GET", "/once", 418, b"{}"),
        ("GET", "/once", 500, b"{}"),  # the first /once rule is spent
        ("GET", "/bin", 200, b"\x00\xff"),
    ]
    got = [(m, p) + send(rx.url + p, m, b"x" if m != "GET" else None)[::2] for m, p, _, _ in expected]
    assert got == [(m, p, s, b) for m, p, s, b in expected]
    _, headers, _ = send(rx.url + "/bin")
    assert headers.get_all("X-A") == ["1", "2"]
    assert headers["Content-Type"] == "application/octet-stream"


def test_delay_and_close_steps(rx):
    rx.set_script([{"path": "/slow", "status": 201, "delay_ms": 300},
                   {"path": "/drop", "close": True}])
    start = time.monotonic()
    assert send(rx.url + "/slow")[0] == 201
    assert time.monotonic() - start >= 0.3

    with pytest.raises((http.client.RemoteDisconnected, ConnectionError, urllib.error.URLError)):
        send(rx.url + "/drop")
    drop = rx.wait_for_request(path="/drop")
    assert drop.status is None and drop["rule"] == 1
    assert send(rx.url + "/after")[0] == 200


def test_bodyless_answers_keep_the_connection_usable(rx):
    rx.set_script([{"path": "/empty", "status": 204}])
    conn = http.client.HTTPConnection("127.0.0.1", rx.port, timeout=10)
    try:
        results = []
        for method, path in [("HEAD", "/h"), ("GET", "/empty"), ("HEAD", "/empty"), ("POST", "/p")]:
            conn.request(method, path, body=b"x" if method == "POST" else None)
            resp = conn.getresponse()
            results.append((resp.status, resp.read()))
        assert results == [(200, b""), (204, b""), (204, b""), (200, b"{}")]
    finally:
        conn.close()
    assert len(rx.requests()) == 4


BAD_SCRIPTS = [
    ({"rules": {}}, "a script is"),
    ({"rulez": []}, "unknown field(s) rulez"),
    ([{"status": 99}], "status must be an integer from 200 to 599"),
    ([{"status": "503"}], "status must be an integer"),
    ([{"responses": []}], "responses must be a non-empty list"),
    ([{"responses": [{"status": 503, "times": 0}]}], "times must be a positive integer"),
    ([{"path_regex": "("}], "path_regex"),
    ([{"status": 200, "headers": {"X-Bad": "a\r\nInjected: 1"}}], "line break"),
    ([{"status": 200, "headers": {"Bad Name": "1"}}], "invalid header name"),
    ([{"body": "a", "json": {}}], "only one of body, json, body_b64"),
    ([{"body_b64": "not base64!"}], "body_b64 is not valid base64"),
    ([{"delay_ms": 10 ** 9}], "delay_ms"),
    ([{"method": 5}], "method must be"),
    ([{"staus": 503}], "unknown field(s) staus"),
]


def test_invalid_scripts_are_refused_and_the_old_one_kept(rx):
    rx.set_script([{"path": "/s", "status": 507}])
    for doc, expected in BAD_SCRIPTS:
        with pytest.raises(ReceiverError) as info:
            rx.set_script(doc)
        assert ": 400 " in str(info.value) and expected in str(info.value), (doc, str(info.value))
    status, _, answer = send(rx.url + "/_receiver/script", "POST", b"{not json")
    assert status == 400 and b"invalid script" in answer
    assert send(rx.url + "/s")[0] == 507


def test_script_file_and_reset(tmp_path):
    script = {"rules": [{"responses": [{"status": 500, "times": 2}, {"status": 200}]}]}
    with Receiver(script=script) as rx:
        assert [send(rx.url + "/x")[0] for _ in range(3)] == [500, 500, 200]
        rx.set_script([{"status": 503}])
        assert send(rx.url + "/x")[0] == 503
        nxt = rx.reset()["next"]
        assert nxt == 4 and rx.requests() == []
        # Back to the startup script from its first step; indexes go on.
        assert [send(rx.url + "/y")[0] for _ in range(3)] == [500, 500, 200]
        assert [r.index for r in rx.requests()] == [4, 5, 6]

    bad = tmp_path / "bad.json"
    bad.write_text('{"rules": [{"status": 42}]}')
    p = subprocess.run([PYTHON, str(RECEIVER), "--port", "0", "--script", str(bad)],
                       capture_output=True, text=True, timeout=30)
    assert p.returncode == 2 and "status must be an integer from 200 to 599" in p.stderr


# ------------------------------------------------------------------ control API

def test_control_api_filters_and_errors(rx):
    for method, path in [("GET", "/a/1"), ("POST", "/a/2"), ("GET", "/b"), ("POST", "/a/2")]:
        send(rx.url + path, method, b"x" if method == "POST" else None)
    mark = rx.mark()
    send(rx.url + "/a/3")
    assert len(rx.wait_for_requests(5)) == 5

    def paths(**filters):
        return [r.path for r in rx.requests(**filters)]

    assert paths(path="/a/2") == ["/a/2", "/a/2"]
    assert paths(path_prefix="/a/") == ["/a/1", "/a/2", "/a/2", "/a/3"]
    assert paths(method="post") == ["/a/2", "/a/2"]
    assert paths(since=mark) == ["/a/3"]
    assert paths(since=mark, path_prefix="/b") == []
    limited = json.loads(send(rx.url + "/_receiver/requests?limit=2")[2])
    assert [r["path"] for r in limited["requests"]] == ["/a/1", "/a/2"] and limited["next"] == mark + 1

    assert send(rx.url + "/_receiver/requests?since=-1")[0] == 400
    assert send(rx.url + "/_receiver/nothing")[0] == 404
    status, headers, _ = send(rx.url + "/_receiver/reset")
    assert status == 405 and headers["Allow"] == "POST"
    with pytest.raises(TimeoutError, match="got 0"):
        rx.wait_for_requests(1, timeout=0.2, path="/never")
    # Control calls are never recorded.
    assert rx.mark() == mark + 1


def test_state_dir_journal(tmp_path):
    state = tmp_path / "a" / "b"
    rx = Receiver(state_dir=state).start()
    try:
        send(rx.url + "/one?k=v", "POST", gzip.compress(b"first"), {"Content-Encoding": "gzip"})
        send(rx.url + "/two", "PUT", b"\xff\xfe")
        records = rx.wait_for_requests(2)
    finally:
        assert rx.stop() == 0  # SIGTERM is a clean stop
    lines = (state / "requests.jsonl").read_text(encoding="utf-8").splitlines()
    assert [json.loads(line) for line in lines] == [dict(r) for r in records]
    assert records[0].body == b"first" and records[0].query == {"k": ["v"]}
    assert records[1].body == b"\xff\xfe" and records[1].text is None


# ------------------------------------------------------------------ loopback only

@pytest.mark.parametrize("host", ["0.0.0.0", "::", "192.0.2.10", "10.0.0.1", "::ffff:127.0.0.1",
                                  "example.invalid", ""])
def test_non_loopback_bind_is_refused(tmp_path, host):
    port_file = tmp_path / "port"
    p = subprocess.run([PYTHON, str(RECEIVER), "--host", host, "--port", "0", "--port-file", str(port_file)],
                       capture_output=True, text=True, timeout=30)
    assert p.returncode == 2
    assert "loopback addresses only" in p.stderr
    assert not port_file.exists()


def _ipv6_loopback_available():
    try:
        with socket.socket(socket.AF_INET6, socket.SOCK_STREAM) as s:
            s.bind(("::1", 0))
        return True
    except OSError:
        return False


@pytest.mark.parametrize("host", ["127.0.0.2", "localhost", "::1", "[::1]"])
def test_loopback_hosts_are_accepted(host):
    if ":" in host and not _ipv6_loopback_available():
        pytest.skip("no IPv6 loopback here")
    with Receiver(host=host) as rx:
        assert send(rx.url + "/hello")[0] == 200
        assert rx.wait_for_request().path == "/hello"


def test_taken_port_fails_and_a_fixed_port_is_reusable():
    with Receiver() as first:
        # A second receiver on a taken port fails clearly instead of hanging.
        p = subprocess.run([PYTHON, str(RECEIVER), "--port", str(first.port)],
                           capture_output=True, text=True, timeout=30)
        assert p.returncode == 1 and f"cannot listen on 127.0.0.1 port {first.port}" in p.stderr
    # The port is free again: a receiver can be started on it.
    port = first.port
    rx = Receiver(port=port)
    try:
        poll(lambda: _try_start(rx), 10, f"port {port} to be reusable")
        assert rx.port == port and rx.health()["port"] == port
    finally:
        rx.stop()


def _try_start(rx):
    try:
        rx.start(timeout=10)
        return True
    except ReceiverError:
        return False
