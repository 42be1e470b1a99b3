"""A loopback stand-in of a node's kubelet for the tests.

Three listeners on 127.0.0.1:
  - https: a certificate signed by a CA made here (ca.crt in the folder);
    "/spec", "/pods" and "/metrics" answer 401 unless the request carries
    exactly "Authorization: bearer <token>" (`anonymous_status`, 403 for a
    kubelet that lets anonymous requests in and denies them, to a request
    without one);
  - selfsigned: the same behind a certificate the kubelet signed itself, as
    a kubelet serves by default;
  - http: plain HTTP, no token asked (the kubelet's read-only port).

"/pods" serves the file pods.json of the folder, read at each request, so a
test changes the node's pods by rewriting it (write_pods). Every request is
recorded with its listener, its path and its raw header lines exactly as
received (split at CRLF only: a bare LF inside a line stays visible).

    standin = KubeletStandin(tmp_path / "kubelet", token="s3cr3t")
    standin.write_pods([pod("web-5d6f7-x2k9p", "shop", "uid-1", ...)])
    ... agent with kubelet_client_ca = standin.ca, kubernetes_https_kubelet_port = standin.https_port ...
    standin.requests("https")          # [{"path": "/pods", "headers": ["Host: ...", ...]}, ...]
    standin.close()

Run alone (python3 kubelet_standin.py DIR [--pods N]) it serves until
interrupted and prints its ports as one JSON line.
"""

import json
import os
import pathlib
import socket
import ssl
import subprocess
import sys
import threading

METRICS = (
    "# HELP kubernetes_build_info A metric with a constant '1' value labeled by major, minor, git version.\n"
    "# TYPE kubernetes_build_info gauge\n"
    'kubernetes_build_info{buildDate="2023-06-14T09:47:40Z",compiler="gc",gitCommit="25b4e43193bcda6c7328a6d147b1fb73a33f1598",'
    'gitTreeState="clean",gitVersion="v1.27.3",goVersion="go1.20.5",major="1",minor="27",platform="linux/amd64"} 1\n'
    "# HELP kubelet_running_pods Number of pods that have a running pod sandbox\n"
    "kubelet_running_pods 3\n"
)


def _openssl(*args, cwd):
    subprocess.run(["openssl", *args], cwd=cwd, check=True, capture_output=True)


EC_KEY = ["-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes"]
SAN = "subjectAltName=IP:127.0.0.1,DNS:localhost"


def make_self_signed(folder, name):
    """name.crt/name.key, self-signed for 127.0.0.1 and localhost."""
    folder = pathlib.Path(folder)
    folder.mkdir(parents=True, exist_ok=True)
    _openssl("req", "-x509", *EC_KEY, "-keyout", name + ".key", "-out", name + ".crt", "-days", "2",
             "-subj", "/CN=localhost", "-addext", SAN, cwd=folder)


def make_certificates(folder):
    """ca.crt/ca.key, server.crt/key signed by the CA for 127.0.0.1 and
    localhost, and selfsigned.crt/key self-signed for the same names."""
    folder = pathlib.Path(folder)
    folder.mkdir(parents=True, exist_ok=True)
    _openssl("req", "-x509", *EC_KEY, "-keyout", "ca.key", "-out", "ca.crt", "-days", "2", "-subj", "/CN=standin-ca",
             cwd=folder)
    _openssl("req", *EC_KEY, "-keyout", "server.key", "-out", "server.csr", "-subj", "/CN=localhost", cwd=folder)
    (folder / "server.ext").write_text(SAN + "\n")
    _openssl("x509", "-req", "-in", "server.csr", "-CA", "ca.crt", "-CAkey", "ca.key", "-CAcreateserial",
             "-out", "server.crt", "-days", "2", "-extfile", "server.ext", cwd=folder)
    make_self_signed(folder, "selfsigned")


class _Listener:
    def __init__(self, standin, name, tls_context, auth):
        self.standin, self.name, self.tls, self.auth = standin, name, tls_context, auth
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(64)
        self.port = self.sock.getsockname()[1]
        self.closed = False
        self.thread = threading.Thread(target=self._accept, name=f"standin-{name}", daemon=True)
        self.thread.start()

    def close(self):
        self.closed = True
        try:
            self.sock.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass
        self.sock.close()

    def _accept(self):
        while not self.closed:
            try:
                conn, _ = self.sock.accept()
            except OSError:
                return
            threading.Thread(target=self._serve, args=(conn,), daemon=True).start()

    def _serve(self, conn):
        try:
            if not self.standin.answering:
                return
            conn.settimeout(10)
            if self.tls is not None:
                conn = self.tls.wrap_socket(conn, server_side=True)
            buf = b""
            while True:
                while b"\r\n\r\n" not in buf:
                    chunk = conn.recv(65536)
                    if not chunk:
                        return
                    buf += chunk
                    if len(buf) > 1 << 20:
                        return
                head, buf = buf.split(b"\r\n\r\n", 1)
                lines = head.decode("latin-1").split("\r\n")
                request_line, headers = lines[0], lines[1:]
                parts = request_line.split(" ")
                path = parts[1] if len(parts) > 1 else ""
                length = 0
                for h in headers:
                    if h.lower().startswith("content-length:"):
                        length = int(h.split(":", 1)[1].strip() or 0)
                while len(buf) < length:
                    chunk = conn.recv(65536)
                    if not chunk:
                        return
                    buf += chunk
                buf = buf[length:]
                self.standin._record(self.name, request_line, path, headers)
                status, body, ctype = self.standin._answer(self, path, headers)
                reason = {200: "OK", 401: "Unauthorized", 403: "Forbidden", 404: "Not Found"}.get(status, "Error")
                out = (f"HTTP/1.1 {status} {reason}\r\nContent-Type: {ctype}\r\n"
                       f"Content-Length: {len(body)}\r\n\r\n").encode() + body
                conn.sendall(out)
        except (OSError, ssl.SSLError, ValueError):
            return
        finally:
            try:
                conn.close()
            except OSError:
                pass


class KubeletStandin:
    def __init__(self, folder, token="standin-token", pods=None):
        self.folder = pathlib.Path(folder)
        self.folder.mkdir(parents=True, exist_ok=True)
        make_certificates(self.folder)
        self.token = token
        # False: every connection is closed unanswered, as a kubelet that is
        # not up yet (the listeners keep their ports).
        self.answering = True
        self.anonymous_status = 401
        self.ca = str(self.folder / "ca.crt")
        self.pods_path = self.folder / "pods.json"
        self.metrics = METRICS
        self._lock = threading.Lock()
        self._requests = []
        self.write_pods(pods or [])
        trusted = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        trusted.load_cert_chain(self.folder / "server.crt", self.folder / "server.key")
        selfsigned = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        selfsigned.load_cert_chain(self.folder / "selfsigned.crt", self.folder / "selfsigned.key")
        self._listeners = {
            "https": _Listener(self, "https", trusted, auth=True),
            "selfsigned": _Listener(self, "selfsigned", selfsigned, auth=True),
            "http": _Listener(self, "http", None, auth=False),
        }
        self.https_port = self._listeners["https"].port
        self.selfsigned_port = self._listeners["selfsigned"].port
        self.http_port = self._listeners["http"].port

    def write_pods(self, pods):
        """The node's pods: a list of pod objects, or a raw text body."""
        body = pods if isinstance(pods, str) else json.dumps({"kind": "PodList", "apiVersion": "v1",
                                                              "metadata": {}, "items": pods})
        tmp = self.pods_path.with_suffix(".tmp")
        tmp.write_text(body)
        os.replace(tmp, self.pods_path)

    def requests(self, listener=None):
        with self._lock:
            return [dict(r) for r in self._requests if listener is None or r["listener"] == listener]

    def close(self):
        for listener in self._listeners.values():
            listener.close()

    def _record(self, listener, request_line, path, headers):
        with self._lock:
            self._requests.append({"listener": listener, "request_line": request_line, "path": path,
                                   "headers": headers})

    def _authorized(self, headers):
        # The scheme's case is free (as HTTP says); the token must be exact.
        for value in header_value(headers, "Authorization"):
            scheme, _, token = value.partition(" ")
            if scheme.lower() == "bearer" and token == self.token:
                return True
        return False

    def _answer(self, listener, path, headers):
        if listener.auth and not self._authorized(headers):
            if self.anonymous_status == 403 and not header_value(headers, "Authorization"):
                return 403, b"Forbidden (user=system:anonymous)", "text/plain"
            return 401, b"Unauthorized", "text/plain"
        path = path.split("?", 1)[0]
        if path == "/spec":
            return 200, b'{"num_cores":4,"machine_id":"standin"}', "application/json"
        if path == "/pods":
            return 200, self.pods_path.read_bytes(), "application/json"
        if path == "/metrics":
            return 200, self.metrics.encode(), "text/plain; version=0.0.4"
        return 404, b"404 page not found", "text/plain"


def header_value(headers, name):
    """The values of a header among recorded raw lines (exact bytes after ': ')."""
    prefix = name.lower() + ":"
    return [h.split(":", 1)[1][1:] for h in headers if h.lower().startswith(prefix)]


# ---- Fixtures -----------------------------------------------------------------

def container_status(name, cid, image="registry.local/team/web:1.2", ready=True, running=True,
                     started="2026-12-19T10:00:00Z", terminated=None):
    state = {}
    if running:
        state["running"] = {"startedAt": started}
    elif terminated:
        state["terminated"] = terminated
    else:
        state["waiting"] = {"reason": "ContainerCreating"}
    return {"name": name, "state": state, "lastState": {}, "ready": ready, "restartCount": 0, "image": image,
            "imageID": "docker-pullable://" + image.split(":")[0] + "@sha256:" + "ab" * 32,
            "containerID": cid, "started": running}


def pod(name, namespace, uid, containers, owners=(), annotations=None, labels=None, phase="Running", ready=True,
        pod_ip="10.4.0.5", host_ip="127.0.0.1", node="standin-node", init_containers=()):
    """A pod of the kubelet's list: `containers` as (name, containerID, image) tuples."""
    specs = [{"name": c[0], "image": c[2], "ports": [{"containerPort": 8080, "name": "http", "protocol": "TCP"}],
              "env": [{"name": "APP", "value": "1"}, {"name": "URL", "value": "$(APP)-x"}],
              "resources": {}, "terminationMessagePath": "/dev/termination-log", "imagePullPolicy": "IfNotPresent"}
             for c in containers]
    init_specs = [{"name": c[0], "image": c[2]} for c in init_containers]
    return {
        "metadata": {
            "name": name, "namespace": namespace, "uid": uid, "resourceVersion": "1234",
            "creationTimestamp": "2026-12-19T09:59:00Z",
            "labels": labels or {"app": name.split("-")[0]},
            "annotations": dict(annotations or {}, **{"kubernetes.io/config.source": "api"}),
            "ownerReferences": [{"apiVersion": "apps/v1", "kind": k, "name": n, "uid": f"owner-{n}",
                                 "controller": True, "blockOwnerDeletion": True} for k, n in owners],
        },
        "spec": {
            "volumes": [{"name": "kube-api-access", "projected": {"sources": [], "defaultMode": 420}}],
            "initContainers": init_specs,
            "containers": specs, "restartPolicy": "Always", "nodeName": node, "serviceAccountName": "default",
            "tolerations": [{"key": "node.kubernetes.io/not-ready", "operator": "Exists", "effect": "NoExecute",
                             "tolerationSeconds": 300}],
        },
        "status": {
            "phase": phase,
            "conditions": [{"type": "Initialized", "status": "True", "lastProbeTime": None,
                            "lastTransitionTime": "2026-12-19T09:59:00Z"},
                           {"type": "Ready", "status": "True" if ready else "False", "lastProbeTime": None,
                            "lastTransitionTime": "2026-12-19T10:00:00Z"}],
            "hostIP": host_ip, "podIP": pod_ip, "podIPs": [{"ip": pod_ip}],
            "startTime": "2026-12-19T09:59:00Z", "qosClass": "BestEffort",
            "initContainerStatuses": [container_status(c[0], c[1], c[2], running=False,
                                                       terminated={"exitCode": 0, "reason": "Completed",
                                                                   "startedAt": "2026-12-19T09:59:10Z",
                                                                   "finishedAt": "2026-12-19T09:59:20Z",
                                                                   "containerID": c[1]})
                                      for c in init_containers],
            "containerStatuses": [container_status(c[0], c[1], c[2], ready=ready) for c in containers],
        },
    }


def node_pods(count, containers_per_pod=2):
    """`count` pods of the size a busy node lists (for benchmarks)."""
    out = []
    for i in range(count):
        annotations = {f"example.com/annotation-{j}": "x" * 60 for j in range(12)}
        p = pod(f"app{i}-5d6f7-x{i:04d}", f"ns{i % 7}", f"uid-{i:08d}-0000-0000-0000-000000000000",
                [(f"c{j}", f"containerd://{i:032x}{j:032x}", f"registry.local/team/app{i}:1.{j}")
                 for j in range(containers_per_pod)],
                owners=[("ReplicaSet", f"app{i}-5d6f7")], annotations=annotations)
        # What the API server records of each writer: a large part of a real
        # pod list that no reader of it needs.
        p["metadata"]["managedFields"] = [
            {"manager": m, "operation": "Update", "apiVersion": "v1", "time": "2026-12-19T10:00:00Z",
             "fieldsType": "FieldsV1",
             "fieldsV1": {"f:metadata": {"f:labels": {".": {}, "f:app": {}}, "f:ownerReferences": {".": {}}},
                          "f:spec": {"f:containers": {f'k:{{"name":"c{j}"}}': {".": {}, "f:image": {},
                                                                                "f:imagePullPolicy": {},
                                                                                "f:name": {}, "f:resources": {}}
                                                      for j in range(containers_per_pod)}},
                          "f:status": {"f:conditions": {'k:{"type":"Ready"}': {".": {}, "f:status": {}}}}}}
            for m in ("kube-controller-manager", "kubelet")]
        out.append(p)
    return out


if __name__ == "__main__":
    import argparse
    import time

    parser = argparse.ArgumentParser()
    parser.add_argument("folder")
    parser.add_argument("--pods", type=int, default=3)
    parser.add_argument("--token", default="standin-token")
    a = parser.parse_args()
    s = KubeletStandin(a.folder, token=a.token, pods=node_pods(a.pods))
    print(json.dumps({"https": s.https_port, "selfsigned": s.selfsigned_port, "http": s.http_port, "ca": s.ca}),
          flush=True)
    try:
        while True:
            time.sleep(3600)
    except KeyboardInterrupt:
        s.close()
        sys.exit(0)
