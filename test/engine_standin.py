"""A loopback stand-in of a container engine's API on a Unix socket for the
end-to-end tests: "/_ping", "/version", "/info" (the record the test gives)
and an empty container list, under any "/vX.Y" prefix; anything else is 404.

    engine = EngineStandin(tmp_path / "docker.sock", {"Name": "bar-engine"})
    try:
        ...  # DOCKER_HOST=unix://<path>
    finally:
        engine.close()"""

import json
import re
import socketserver
import threading
from http.server import BaseHTTPRequestHandler


class _UnixHTTPServer(socketserver.ThreadingMixIn, socketserver.UnixStreamServer):
    daemon_threads = True


class EngineStandin:
    def __init__(self, path, info):
        self.path = str(path)
        info = {"ID": "standin", "ServerVersion": "24.0.5", "Containers": 0, **info}
        routes = {"/_ping": (200, "text/plain", b"OK"),
                  "/version": (200, "application/json", json.dumps({"Version": "24.0.5", "ApiVersion": "1.41"}).encode()),
                  "/info": (200, "application/json", json.dumps(info).encode()),
                  "/containers/json": (200, "application/json", b"[]")}

        class Handler(BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def log_message(self, *args):
                pass

            def address_string(self):
                return "engine-client"

            def do_GET(self):
                path = re.sub(r"^/v[0-9.]+(?=/)", "", self.path.split("?", 1)[0])
                status, kind, body = routes.get(path, (404, "application/json", b'{"message":"page not found"}'))
                self.send_response(status)
                self.send_header("Content-Type", kind)
                self.send_header("Api-Version", "1.41")
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)

            do_HEAD = do_GET

        self.server = _UnixHTTPServer(self.path, Handler)
        self.thread = threading.Thread(target=self.server.serve_forever, name="engine-standin", daemon=True)
        self.thread.start()

    def close(self):
        self.server.shutdown()
        self.server.server_close()
        self.thread.join(timeout=10)
