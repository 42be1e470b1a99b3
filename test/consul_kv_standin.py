"""A loopback stand-in of Consul's KV HTTP API (no Debian package ships
Consul): GET of a key, "?keys" (with "separator"), "?recurse", PUT and
DELETE (with "?recurse"), the X-Consul-Index header, an ACL token checked
on every call, as the X-Consul-Token header or the "token" parameter (403
"Permission denied") and optional basic auth.

    with ConsulKV(token="secret") as consul:
        consul.put("zephrel/check_configs/redis/check_names", '["redis"]')
        url = consul.url     # http://127.0.0.1:<port>
"""

import base64
import json
import threading
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from urllib.parse import parse_qs, unquote, urlsplit


class ConsulKV:
    def __init__(self, token="", username="", password=""):
        self.token, self.username, self.password = token, username, password
        self.kv = {}  # key -> (value bytes, modify index)
        self.index = 1
        self.lock = threading.Lock()
        self.requests = []
        self.down = False  # an outage: every call answers 500
        standin = self

        class Handler(BaseHTTPRequestHandler):
            # Kept-alive connections, as the real store keeps them; an answer
            # goes out in two writes, so without TCP_NODELAY its body would
            # wait 40 ms for the client's delayed ACK.
            protocol_version = "HTTP/1.1"
            disable_nagle_algorithm = True

            def log_message(self, *args):
                pass

            def reply(self, code, body):
                data = body if isinstance(body, bytes) else json.dumps(body).encode()
                self.send_response(code)
                self.send_header("Content-Type", "application/json")
                self.send_header("X-Consul-Index", str(standin.index))
                self.send_header("Content-Length", str(len(data)))
                self.end_headers()
                self.wfile.write(data)

            def allowed(self):
                if standin.down:
                    self.reply(500, b"rpc error: No cluster leader")
                    return False
                _, q = self.parse()
                given = self.headers.get("X-Consul-Token") or (q or {}).get("token", [""])[0]
                if standin.token and given != standin.token:
                    self.reply(403, b"Permission denied")
                    return False
                if standin.username:
                    want = "Basic " + base64.b64encode(f"{standin.username}:{standin.password}".encode()).decode()
                    if self.headers.get("Authorization") != want:
                        self.reply(401, b"Unauthorized")
                        return False
                return True

            def parse(self):
                u = urlsplit(self.path)
                if not u.path.startswith("/v1/kv/"):
                    return None, None
                return unquote(u.path[len("/v1/kv/"):]), parse_qs(u.query, keep_blank_values=True)

            def do_GET(self):
                standin.requests.append(self.path)
                key, q = self.parse()
                if key is None:
                    return self.reply(404, b"")
                if not self.allowed():
                    return
                with standin.lock:
                    if "keys" not in q and "recurse" not in q:  # one key: looked up, as the store does
                        below = [key] if key in standin.kv else []
                    else:
                        below = sorted(k for k in standin.kv if k.startswith(key))
                    if "keys" in q:
                        sep = q.get("separator", [""])[0]
                        out = []
                        for k in below:
                            if sep and sep in k[len(key):]:
                                k = key + k[len(key):].split(sep)[0] + sep
                            if k not in out:
                                out.append(k)
                        return self.reply(200, out) if out else self.reply(404, b"")
                    chosen = below if "recurse" in q else [k for k in below if k == key]
                    if not chosen:
                        return self.reply(404, b"")
                    pairs = []
                    for k in chosen:
                        v, idx = standin.kv[k]
                        pairs.append({"Key": k, "Value": base64.b64encode(v).decode() if v else None,
                                      "CreateIndex": idx, "ModifyIndex": idx, "LockIndex": 0, "Flags": 0})
                    return self.reply(200, pairs)

            def do_PUT(self):
                # The body is read first: the connection is kept for the next request.
                body = self.rfile.read(int(self.headers.get("Content-Length") or 0))
                key, _ = self.parse()
                if key is None or not self.allowed():
                    return
                with standin.lock:
                    standin.index += 1
                    standin.kv[key] = (body, standin.index)
                return self.reply(200, b"true")

            def do_DELETE(self):
                key, q = self.parse()
                if key is None or not self.allowed():
                    return
                with standin.lock:
                    standin.index += 1
                    for k in [k for k in standin.kv if (k.startswith(key) if "recurse" in q else k == key)]:
                        del standin.kv[k]
                return self.reply(200, b"true")

        self.server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.port = self.server.server_address[1]
        self.url = f"http://127.0.0.1:{self.port}"
        self.thread = threading.Thread(target=self.server.serve_forever, daemon=True)

    def put(self, key, value):
        with self.lock:
            self.index += 1
            self.kv[key] = (value.encode(), self.index)

    def __enter__(self):
        self.thread.start()
        return self

    def __exit__(self, *exc):
        self.server.shutdown()
        self.server.server_close()
