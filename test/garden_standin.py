"""A loopback stand-in of a Cloud Foundry cell's Garden server for the
end-to-end tests: its HTTP API on a Unix socket ("/ping", "/containers",
"/containers/bulk_info?handles=a,b", "/containers/bulk_metrics?handles=a,b"),
serving the containers the test sets, with request counters.

    with GardenStandin(tmp_path / "garden.sock") as garden:
        garden.set_containers({"h1": {"State": "active", "ExternalIP": "10.0.0.9",
                                      "MappedPorts": [{"HostPort": 61001, "ContainerPort": 8080}]}})
        ...
        assert garden.count("/ping") >= 1"""

import json
import os
import socketserver
import threading
from http.server import BaseHTTPRequestHandler
from urllib.parse import parse_qs, urlsplit


class _UnixHTTPServer(socketserver.ThreadingMixIn, socketserver.UnixStreamServer):
    daemon_threads = True


class GardenStandin:
    def __init__(self, path):
        self.path = str(path)
        self.lock = threading.Lock()
        self.containers = {}  # handle -> info
        self.ages_ns = {}
        self.counts = {}
        self.server = None

    def set_containers(self, containers, ages_ns=None):
        with self.lock:
            self.containers = dict(containers)
            self.ages_ns = dict(ages_ns or {})

    def count(self, prefix):
        with self.lock:
            return sum(n for p, n in self.counts.items() if p.startswith(prefix))

    def __enter__(self):
        if os.path.exists(self.path):
            os.unlink(self.path)
        standin = self

        class Handler(BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def log_message(self, *args):
                pass

            def address_string(self):
                return "garden-client"

            def _reply(self, status, doc):
                body = json.dumps(doc).encode()
                self.send_response(status)
                self.send_header("Content-Type", "application/json")
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)

            def do_GET(self):
                u = urlsplit(self.path)
                with standin.lock:
                    standin.counts[u.path] = standin.counts.get(u.path, 0) + 1
                    containers = dict(standin.containers)
                    ages = dict(standin.ages_ns)
                handles = [h for h in parse_qs(u.query).get("handles", [""])[0].split(",") if h]
                if u.path == "/ping":
                    return self._reply(200, {})
                if u.path == "/containers":
                    return self._reply(200, {"Handles": sorted(containers)})
                if u.path == "/containers/bulk_info":
                    out = {}
                    for h in handles:
                        if h in containers:
                            out[h] = {"Info": containers[h]}
                        else:
                            out[h] = {"Err": {"Message": f"unknown handle: {h}"}}
                    return self._reply(200, out)
                if u.path == "/containers/bulk_metrics":
                    return self._reply(200, {h: {"Metrics": {"Age": ages.get(h, 60_000_000_000)}} for h in handles})
                return self._reply(404, {"Type": "RouteNotFound"})

        self.server = _UnixHTTPServer(self.path, Handler)
        self.thread = threading.Thread(target=self.server.serve_forever, name="standin-garden", daemon=True)
        self.thread.start()
        return self

    def __exit__(self, *exc):
        self.server.shutdown()
        self.server.server_close()
        if os.path.exists(self.path):
            os.unlink(self.path)
