"""A loopback stand-in of fleetward, the cluster-level sibling agent, for
the tests.

Listeners on 127.0.0.1, HTTPS with a self-signed certificate made here
(as fleetward makes its own) unless said otherwise:
  - service: the address the agent is configured with;
  - leader: the leading replica; the service answers the cluster-check
    calls with 307 towards it while `redirect` is "leader";
  - http: plain HTTP (`redirect` "http" points there).
Every request needs "Authorization: Bearer <token>" (403 otherwise) and is
recorded with its listener, method, path, Authorization and X-Real-Ip
values.

Answers (paths as the agent sends them):
  GET /version                                  {"Major":1,"Minor":3,...}
  GET /api/v1/tags/node/<node>                  node_labels[node]
  GET /api/v1/tags/namespace/<ns>               namespace_labels[ns]
  GET /api/v1/tags/pod/<node>                   {"Nodes": {node: {"services": ...}}}
  GET /api/v1/tags/pod/<node>/<ns>/<pod>        ["kube_service:..."]
  GET /api/v1/cluster/id                        "<cluster id>"
  POST /api/v1/clusterchecks/status/<id>        {"isuptodate": <bool>}
  GET /api/v1/clusterchecks/configs/<id>        {"last_change": n, "configs": [...]}
  GET /api/v1/endpointschecks/configs/<node>    {"last_change": n, "configs": [...]}

    fw = FleetwardStandin(tmp_path / "fw", token="x" * 40)
    fw.services = {"node-a": {"shop": {"web-1": ["web-svc"]}}}
    fw.cluster_checks = [check_config("uptime", "{}")]
    fw.requests("service")
"""

import base64
import http.server
import json
import pathlib
import socketserver
import ssl
import sys
import threading
import os
import urllib.parse

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from kubelet_standin import make_self_signed  # noqa: E402


def check_config(name, instance_yaml="{}", init_yaml="{}"):
    """A check as fleetward dispatches it to a runner: its cluster-check
    flag cleared (a runner schedules only check configurations)."""
    enc = lambda s: base64.b64encode(s.encode()).decode()
    return {"check_name": name, "instances": [enc(instance_yaml)], "init_config": enc(init_yaml),
            "metric_config": None, "logs": None, "ad_identifiers": None, "provider": "cluster-checks",
            "cluster_check": False, "node_name": "", "source": "kube_services:" + name,
            "ignore_autodiscovery_tags": False, "metrics_excluded": False, "logs_excluded": False}


class _Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def _send(self, code, obj, headers=()):
        data = obj if isinstance(obj, bytes) else json.dumps(obj).encode()
        self.send_response(code)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(data)))
        for k, v in headers:
            self.send_header(k, v)
        self.end_headers()
        self.wfile.write(data)

    def do_GET(self):
        self._serve("GET")

    def do_POST(self):
        self._serve("POST")

    def _serve(self, method):
        fw = self.server.fw
        n = int(self.headers.get("Content-Length") or 0)
        body = self.rfile.read(n) if n else b""
        auth = self.headers.get("Authorization", "")
        fw._record(self.server.name, method, self.path, auth, self.headers.get("X-Real-Ip"), body)
        if auth != "Bearer " + fw.token:
            return self._send(403, b"forbidden")
        path = urllib.parse.unquote(urllib.parse.urlsplit(self.path).path)
        parts = [p for p in path.split("/") if p]
        cluster_check = path.startswith("/api/v1/clusterchecks/") or path.startswith("/api/v1/endpointschecks/")
        if self.server.name == "leader" and fw.fail_leader:
            return self._send(500, b"leader is down")
        if cluster_check and self.server.name == "service" and fw.redirect:
            target = fw.urls[fw.redirect] + self.path
            return self._send(307, b"", [("Location", target)])
        with fw.lock:
            if path == "/version":
                return self._send(200, fw.version)
            if path.startswith("/api/v1/tags/node/"):
                labels = fw.node_labels.get(parts[-1])
                return self._send(200, labels) if labels is not None else self._send(404, b"not found")
            if path.startswith("/api/v1/tags/namespace/"):
                return self._send(200, fw.namespace_labels.get(parts[-1], {}))
            if path.startswith("/api/v1/tags/pod/"):
                rest = parts[4:]
                if len(rest) == 1:
                    node = rest[0]
                    svc = fw.services.get(node)
                    nodes = {}
                    if svc is not None:
                        nodes[node] = {"services": {ns: {p: {s: {} for s in names} for p, names in pods.items()}
                                                    for ns, pods in svc.items()}}
                    return self._send(200, {"Nodes": nodes})
                if len(rest) == 3:
                    node, ns, pod = rest
                    names = fw.services.get(node, {}).get(ns, {}).get(pod, [])
                    return self._send(200, ["kube_service:" + s for s in names])
            if path == "/api/v1/cluster/id":
                return self._send(200, fw.cluster_id)
            if path.startswith("/api/v1/clusterchecks/status/"):
                st = json.loads(body or b"{}")
                fw.statuses.append((parts[-1], st))
                return self._send(200, {"isuptodate": st.get("last_change") == fw.last_change})
            if path.startswith("/api/v1/clusterchecks/configs/"):
                return self._send(200, {"last_change": fw.last_change, "configs": fw.cluster_checks})
            if path.startswith("/api/v1/endpointschecks/configs/"):
                return self._send(200, {"last_change": fw.last_change, "configs": fw.endpoints_checks})
        return self._send(404, b"404 page not found")


class _Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True
    allow_reuse_address = True


class FleetwardStandin:
    def __init__(self, folder, token="f" * 40):
        self.folder = pathlib.Path(folder)
        self.folder.mkdir(parents=True, exist_ok=True)
        make_self_signed(self.folder, "fleetward")
        self.token = token
        self.lock = threading.Lock()
        self.version = {"Major": 1, "Minor": 3, "Patch": 0, "Pre": "", "Meta": "", "Commit": "standin"}
        self.node_labels = {}
        self.namespace_labels = {}
        self.services = {}
        self.cluster_id = "d801b2b1-4811-11ea-8618-121d4d0938a3"
        self.cluster_checks = []
        self.endpoints_checks = []
        self.last_change = 1
        self.statuses = []
        self.redirect = None
        self.fail_leader = False
        self._requests = []
        own = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        own.load_cert_chain(self.folder / "fleetward.crt", self.folder / "fleetward.key")
        self._servers = {}
        self.urls = {}
        for name, ctx in (("service", own), ("leader", own), ("http", None)):
            srv = _Server(("127.0.0.1", 0), _Handler)
            if ctx is not None:
                srv.socket = ctx.wrap_socket(srv.socket, server_side=True)
            srv.fw, srv.name = self, name
            threading.Thread(target=srv.serve_forever, name="fw-" + name, daemon=True).start()
            self._servers[name] = srv
            scheme = "http" if ctx is None else "https"
            self.urls[name] = f"{scheme}://127.0.0.1:{srv.server_address[1]}"
        self.url = self.urls["service"]
        self.port = self._servers["service"].server_address[1]

    def _record(self, listener, method, path, auth, real_ip, body):
        with self.lock:
            self._requests.append({"listener": listener, "method": method, "path": path, "auth": auth,
                                   "real_ip": real_ip, "body": body.decode(errors="replace")})

    def requests(self, listener=None):
        with self.lock:
            return [dict(r) for r in self._requests if listener is None or r["listener"] == listener]

    def close(self):
        for s in self._servers.values():
            s.shutdown()
            s.server_close()


def _main():
    import argparse
    p = argparse.ArgumentParser()
    p.add_argument("folder")
    p.add_argument("--token", default="f" * 40)
    a = p.parse_args()
    fw = FleetwardStandin(a.folder, token=a.token)
    print(json.dumps({"urls": fw.urls}), flush=True)
    # Commands on standard input, one JSON object per line: attributes to
    # set ({"redirect": "leader"}, {"services": {...}}, ...), or
    # {"requests": null} to print the recorded requests.
    for line in sys.stdin:
        try:
            cmd = json.loads(line)
        except ValueError:
            continue
        if "requests" in cmd:
            print(json.dumps(fw.requests()), flush=True)
            continue
        with fw.lock:
            for k, v in cmd.items():
                setattr(fw, k, v)
        print(json.dumps({"ok": True}), flush=True)
    fw.close()


if __name__ == "__main__":
    _main()
