"""A loopback stand-in of a Kubernetes API server for the tests.

HTTPS on 127.0.0.1 with a certificate signed by a CA made here (ca.crt in
the folder). Requests need "Authorization: Bearer <token>" with a known
token (401 otherwise); `deny(resource, verb=None)` makes the server answer
403 for that resource (every verb when verb is None).

Objects of configmaps, events, pods, services, endpoints, nodes,
namespaces, persistent volumes and their claims, service accounts, and of
the groups apps/v1, batch/v1, batch/v1beta1 and rbac.authorization.k8s.io/v1
(GROUP_VERSIONS, EXTRA_VERSIONS) live in memory, all numbered by one resourceVersion counter.
Served:
  - discovery: "/version", "/api", "/api/v1", "/apis", "/readyz";
  - list (limit and continue, fieldSelector and labelSelector with =, ==
    and !=), get, create (POST), update (PUT, 409 on a stale
    metadata.resourceVersion), merge patch (PATCH), delete;
  - watch (?watch=true, JSON lines): events after the given version; a
    version older than the kept window (`window` changes) gets one ERROR
    event with a 410 "Expired" status, as the real server does.

    s = ApiserverStandin(tmp_path / "api", tokens={"t0ken": "agent"})
    s.put("nodes", node("node-a", labels={...}))
    s.kubeconfig(tmp_path / "kubeconfig")      # for kubectl and the agent
    s.requests()                                # [(method, path, user), ...]
    s.close()

Run alone (python3 apiserver_standin.py DIR [--token T]) it serves until
its standard input closes and prints {"port": ..., "ca": ...} as one line.
"""

import base64
import copy
import datetime
import http.server
import json
import os
import pathlib
import socketserver
import ssl
import sys
import threading
import time
import urllib.parse
import uuid

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from kubelet_standin import make_certificates  # noqa: E402

RESOURCES = {
    # name: (kind, namespaced)
    "configmaps": ("ConfigMap", True),
    "events": ("Event", True),
    "pods": ("Pod", True),
    "services": ("Service", True),
    "endpoints": ("Endpoints", True),
    "secrets": ("Secret", True),
    "nodes": ("Node", False),
    "namespaces": ("Namespace", False),
    "componentstatuses": ("ComponentStatus", False),
    "persistentvolumes": ("PersistentVolume", False),
    "persistentvolumeclaims": ("PersistentVolumeClaim", True),
    "serviceaccounts": ("ServiceAccount", True),
    "brimlinepodautoscalers": ("BrimlinePodAutoscaler", True),
    "roles": ("Role", True),
    "rolebindings": ("RoleBinding", True),
    "clusterroles": ("ClusterRole", False),
    "clusterrolebindings": ("ClusterRoleBinding", False),
    "replicationcontrollers": ("ReplicationController", True),
    "resourcequotas": ("ResourceQuota", True),
    "limitranges": ("LimitRange", True),
    "deployments": ("Deployment", True),
    "replicasets": ("ReplicaSet", True),
    "daemonsets": ("DaemonSet", True),
    "statefulsets": ("StatefulSet", True),
    "jobs": ("Job", True),
    "cronjobs": ("CronJob", True),
    "horizontalpodautoscalers": ("HorizontalPodAutoscaler", True),
    "ingresses": ("Ingress", True),
    "networkpolicies": ("NetworkPolicy", True),
    "leases": ("Lease", True),
    "poddisruptionbudgets": ("PodDisruptionBudget", True),
    "storageclasses": ("StorageClass", False),
    "volumeattachments": ("VolumeAttachment", False),
    "certificatesigningrequests": ("CertificateSigningRequest", False),
    "mutatingwebhookconfigurations": ("MutatingWebhookConfiguration", False),
    "validatingwebhookconfigurations": ("ValidatingWebhookConfiguration", False),
    "verticalpodautoscalers": ("VerticalPodAutoscaler", True),
    "clusterresourcequotas": ("ClusterResourceQuota", False),
}

# The API group and version of every resource ("v1" for the core group).
GROUP_VERSIONS = {
    "deployments": "apps/v1", "replicasets": "apps/v1", "daemonsets": "apps/v1", "statefulsets": "apps/v1",
    "jobs": "batch/v1", "cronjobs": "batch/v1",
    "horizontalpodautoscalers": "autoscaling/v2",
    "ingresses": "networking.k8s.io/v1", "networkpolicies": "networking.k8s.io/v1",
    "leases": "coordination.k8s.io/v1",
    "poddisruptionbudgets": "policy/v1",
    "storageclasses": "storage.k8s.io/v1", "volumeattachments": "storage.k8s.io/v1",
    "certificatesigningrequests": "certificates.k8s.io/v1",
    "mutatingwebhookconfigurations": "admissionregistration.k8s.io/v1",
    "validatingwebhookconfigurations": "admissionregistration.k8s.io/v1",
    "verticalpodautoscalers": "autoscaling.k8s.io/v1",
    "clusterresourcequotas": "quota.openshift.io/v1",
    "brimlinepodautoscalers": "kelvane.com/v1alpha1",
    "roles": "rbac.authorization.k8s.io/v1", "rolebindings": "rbac.authorization.k8s.io/v1",
    "clusterroles": "rbac.authorization.k8s.io/v1", "clusterrolebindings": "rbac.authorization.k8s.io/v1",
}

# Older versions some resources are served under too (clients that still
# ask for them: the HPA watcher, the orchestrator's cron jobs).
EXTRA_VERSIONS = {
    "horizontalpodautoscalers": ["autoscaling/v2beta1"],
    "cronjobs": ["batch/v1beta1"],
}


def group_version(resource):
    return GROUP_VERSIONS.get(resource, "v1")


def group_versions(resource):
    return [group_version(resource)] + EXTRA_VERSIONS.get(resource, [])


def all_group_versions():
    out = set(GROUP_VERSIONS.values())
    for extra in EXTRA_VERSIONS.values():
        out.update(extra)
    return out


def _now():
    return datetime.datetime.now(datetime.timezone.utc).strftime("%Y-%m-%dT%H:%M:%SZ")


def status(code, reason, message, details=None):
    return {"kind": "Status", "apiVersion": "v1", "metadata": {}, "status": "Failure", "message": message,
            "reason": reason, "details": details or {}, "code": code}


def _get_path(obj, dotted):
    cur = obj
    for part in dotted.split("."):
        if not isinstance(cur, dict):
            return ""
        cur = cur.get(part)
    if cur is None:
        return ""
    if isinstance(cur, bool):
        return "true" if cur else "false"
    return str(cur)


def _field_match(obj, selector):
    if not selector:
        return True
    for term in selector.split(","):
        term = term.strip()
        if not term:
            continue
        if "!=" in term:
            k, v = term.split("!=", 1)
            if _get_path(obj, k) == v:
                return False
        else:
            k, v = term.split("==", 1) if "==" in term else term.split("=", 1)
            if _get_path(obj, k) != v:
                return False
    return True


def _label_match(obj, selector):
    if not selector:
        return True
    labels = (obj.get("metadata") or {}).get("labels") or {}
    for term in selector.split(","):
        term = term.strip()
        if not term:
            continue
        if "!=" in term:
            k, v = term.split("!=", 1)
            if labels.get(k) == v:
                return False
        elif "=" in term:
            k, v = term.split("==", 1) if "==" in term else term.split("=", 1)
            if labels.get(k) != v:
                return False
        elif term.startswith("!"):
            if term[1:] in labels:
                return False
        elif term not in labels:
            return False
    return True


def _merge(target, patch):
    if not isinstance(patch, dict):
        return patch
    if not isinstance(target, dict):
        target = {}
    for k, v in patch.items():
        if v is None:
            target.pop(k, None)
        else:
            target[k] = _merge(target.get(k), v)
    return target


class _Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    server_version = "standin"

    def log_message(self, *args):
        pass

    def _send(self, code, body, ctype="application/json"):
        data = body if isinstance(body, bytes) else json.dumps(body).encode()
        self.send_response(code)
        self.send_header("Content-Type", ctype)
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)

    def _user(self):
        auth = self.headers.get("Authorization", "")
        scheme, _, token = auth.partition(" ")
        if scheme.lower() != "bearer":
            return None
        return self.server.standin.tokens.get(token)

    def _body(self):
        n = int(self.headers.get("Content-Length") or 0)
        return self.rfile.read(n) if n else b""

    def do_GET(self):
        self._dispatch("GET")

    def do_POST(self):
        self._dispatch("POST")

    def do_PUT(self):
        self._dispatch("PUT")

    def do_PATCH(self):
        self._dispatch("PATCH")

    def do_DELETE(self):
        self._dispatch("DELETE")

    def _dispatch(self, method):
        s = self.server.standin
        body = self._body()
        u = urllib.parse.urlsplit(self.path)
        query = {k: v[-1] for k, v in urllib.parse.parse_qs(u.query, keep_blank_values=True).items()}
        user = self._user()
        s._record(method, self.path, user, dict(self.headers))
        if user is None:
            return self._send(401, status(401, "Unauthorized", "Unauthorized"))
        path = u.path
        if path == "/version":
            return self._send(200, {"major": "1", "minor": "28", "gitVersion": "v1.28.3-standin", "platform": "linux/amd64"})
        if path in ("/readyz", "/healthz", "/livez"):
            if s.ready:
                return self._send(200, b"ok", "text/plain")
            return self._send(500, b"[-]etcd failed: reason withheld\nreadyz check failed", "text/plain")
        if path == "/api":
            return self._send(200, {"kind": "APIVersions", "versions": ["v1"],
                                    "serverAddressByClientCIDRs": [{"clientCIDR": "0.0.0.0/0", "serverAddress": "127.0.0.1"}]})
        if path == "/apis":
            groups = {}
            for gv in sorted(all_group_versions()):
                g, v = gv.split("/")
                if g == "quota.openshift.io" and not s.openshift:
                    continue
                groups.setdefault(g, []).append({"groupVersion": gv, "version": v})
            return self._send(200, {"kind": "APIGroupList", "apiVersion": "v1", "groups": [
                {"name": g, "versions": vs, "preferredVersion": vs[0]} for g, vs in groups.items()]})
        if path.rstrip("/") == "/oapi":
            if s.legacy_oapi:
                return self._send(200, {"kind": "APIVersions", "versions": ["v1"]})
            return self._send(404, status(404, "NotFound", "the server could not find the requested resource"))
        if path.rstrip("/") == "/apis/quota.openshift.io" and not s.openshift:
            return self._send(404, status(404, "NotFound", "the server could not find the requested resource"))
        parts = [urllib.parse.unquote(p) for p in path.split("/") if p]
        if len(parts) in (2, 3) and (parts[0] == "api" or parts[0] == "apis"):
            gv = "/".join(parts[1:])
            if parts[0] == "apis" and len(parts) == 2:
                vs = sorted({v.split("/")[1] for v in all_group_versions() if v.split("/")[0] == parts[1]})
                if vs:
                    return self._send(200, {"kind": "APIGroup", "name": parts[1],
                                            "versions": [{"groupVersion": parts[1] + "/" + v, "version": v} for v in vs]})
            res = []
            for name, (kind, namespaced) in RESOURCES.items():
                if gv not in group_versions(name):
                    continue
                res.append({"name": name, "singularName": kind.lower(), "namespaced": namespaced, "kind": kind,
                            "verbs": ["create", "delete", "get", "list", "patch", "update", "watch"]})
            if res:
                return self._send(200, {"kind": "APIResourceList", "groupVersion": gv, "resources": res})
        if len(parts) >= 3 and parts[0] == "api" and parts[1] == "v1":
            gv, rest = "v1", parts[2:]
        elif len(parts) >= 4 and parts[0] == "apis":
            gv, rest = parts[1] + "/" + parts[2], parts[3:]
        elif len(parts) >= 3 and parts[0] == "oapi" and parts[1] == "v1" and s.legacy_oapi:
            gv, rest = "quota.openshift.io/v1", parts[2:]
        else:
            return self._send(404, status(404, "NotFound", "the server could not find the requested resource"))
        ns = ""
        if rest[0] == "namespaces" and len(rest) >= 3:
            ns, rest = rest[1], rest[2:]
        resource = rest[0]
        name = rest[1] if len(rest) > 1 else ""
        if resource not in RESOURCES or gv not in group_versions(resource):
            return self._send(404, status(404, "NotFound", "the server could not find the requested resource"))
        if resource in s.absent:
            return self._send(404, status(404, "NotFound", "the server could not find the requested resource",
                                          {"group": gv.split("/")[0], "kind": resource}))
        verb = {"GET": "get" if name else ("watch" if query.get("watch", "").lower() in ("true", "1") else "list"),
                "POST": "create", "PUT": "update", "PATCH": "patch", "DELETE": "delete"}[method]
        if s._denied(resource, verb):
            scope = f' in the namespace "{ns}"' if ns else " at the cluster scope"
            msg = (f'{resource} is forbidden: User "{user}" cannot {verb} resource "{resource}" '
                   f'in API group ""{scope}')
            return self._send(403, status(403, "Forbidden", msg, {"kind": resource}))
        if verb == "watch":
            return self._watch(resource, ns, query)
        if verb == "list":
            return self._list(resource, ns, query)
        code, out = s._op(method, resource, ns, name, body, self.headers.get("Content-Type", ""))
        return self._send(code, out)

    def _list(self, resource, ns, query):
        s = self.server.standin
        with s.lock:
            items = [copy.deepcopy(o) for (r, n, _), o in sorted(s.objects.items()) if r == resource and (not ns or n == ns)]
            rv = str(s.rv)
        items = [o for o in items if _field_match(o, query.get("fieldSelector", "")) and
                 _label_match(o, query.get("labelSelector", ""))]
        start = int(query.get("continue") or 0)
        limit = int(query.get("limit") or 0)
        meta = {"resourceVersion": rv}
        if limit > 0 and start + limit < len(items):
            meta["continue"] = str(start + limit)
            meta["remainingItemCount"] = len(items) - start - limit
            items = items[start:start + limit]
        else:
            items = items[start:]
        kind = RESOURCES[resource][0]
        return self._send(200, {"kind": kind + "List", "apiVersion": group_version(resource), "metadata": meta,
                                "items": items})

    def _watch(self, resource, ns, query):
        s = self.server.standin
        try:
            since = int(query.get("resourceVersion") or 0)
        except ValueError:
            since = 0
        timeout = int(query.get("timeoutSeconds") or 0) or 1800
        fsel, lsel = query.get("fieldSelector", ""), query.get("labelSelector", "")
        self.send_response(200)
        self.send_header("Content-Type", "application/json")
        self.send_header("Transfer-Encoding", "chunked")
        self.end_headers()
        s._record("WATCH", self.path, None, {})

        def chunk(data):
            self.wfile.write(b"%x\r\n%s\r\n" % (len(data), data))
            self.wfile.flush()

        deadline = time.monotonic() + timeout
        try:
            with s.cond:
                if since and since < s.oldest_kept() - 1:
                    st = status(410, "Expired", f"too old resource version: {since} ({s.oldest_kept()})")
                    chunk(json.dumps({"type": "ERROR", "object": st}).encode() + b"\n")
                    chunk(b"")
                    return
                if not since:
                    since = s.rv
                sent = since
                gen = s.expire_gen
            while not s.closed and time.monotonic() < deadline:
                with s.cond:
                    if gen != s.expire_gen:
                        st = status(410, "Expired", f"too old resource version: {sent} ({s.expired_below})")
                        chunk(json.dumps({"type": "ERROR", "object": st}).encode() + b"\n")
                        break
                    batch = [h for h in s.history if h[0] > sent]
                    if not batch:
                        s.cond.wait(0.2)
                        continue
                out = b""
                for rv, typ, res, obj in batch:
                    sent = rv
                    if res != resource:
                        continue
                    if ns and (obj.get("metadata") or {}).get("namespace") != ns:
                        continue
                    if not (_field_match(obj, fsel) and _label_match(obj, lsel)):
                        continue
                    out += json.dumps({"type": typ, "object": obj}).encode() + b"\n"
                if out:
                    chunk(out)
            chunk(b"")
        except (OSError, ssl.SSLError):
            self.close_connection = True


class _Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True
    allow_reuse_address = True


class ApiserverStandin:
    def __init__(self, folder, tokens=None, window=1000):
        self.folder = pathlib.Path(folder)
        self.folder.mkdir(parents=True, exist_ok=True)
        make_certificates(self.folder)
        self.ca = str(self.folder / "ca.crt")
        self.tokens = dict(tokens or {"standin-token": "system:serviceaccount:default:agent"})
        self.window = window
        self.ready = True
        self.openshift = False  # serve the quota.openshift.io group
        self.legacy_oapi = False  # serve "/oapi"
        self.lock = threading.RLock()
        self.cond = threading.Condition(self.lock)
        self.objects = {}  # (resource, namespace, name) -> object
        self.history = []  # (rv, type, resource, object)
        self.rv = 100
        self.denied = set()
        self.absent = set()  # resources whose type the server does not know (a missing CRD)
        self.expired_below = 0
        self.expire_gen = 0
        self._requests = []
        self.closed = False
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        ctx.load_cert_chain(self.folder / "server.crt", self.folder / "server.key")
        self._httpd = _Server(("127.0.0.1", 0), _Handler)
        self._httpd.socket = ctx.wrap_socket(self._httpd.socket, server_side=True)
        self._httpd.standin = self
        self.port = self._httpd.server_address[1]
        self.url = f"https://127.0.0.1:{self.port}"
        self._thread = threading.Thread(target=self._httpd.serve_forever, name="apiserver-standin", daemon=True)
        self._thread.start()

    # ---- test controls ----
    def deny(self, resource, verb=None):
        with self.lock:
            self.denied.add((resource, verb))

    def allow(self, resource, verb=None):
        with self.lock:
            self.denied.discard((resource, verb))

    def _denied(self, resource, verb):
        with self.lock:
            return (resource, None) in self.denied or (resource, verb) in self.denied

    def set_window(self, n):
        """Keep only the last n changes for watches; older versions get 410."""
        with self.lock:
            self.window = n
            self.history = self.history[-n:] if n else []

    def expire(self):
        """Forgets every change so far: open watches get a 410 ERROR event
        and end, and no watch may start from an older version."""
        with self.cond:
            self.history.clear()
            self.expired_below = self.rv + 1
            self.expire_gen += 1
            self.cond.notify_all()

    def drop(self, resource, namespace, name):
        """Removes an object without a watch event (a change a watcher missed)."""
        with self.cond:
            self.objects.pop((resource, namespace or "", name), None)

    def oldest_kept(self):
        with self.lock:
            if self.history:
                return max(self.history[0][0], self.expired_below)
            return max(self.rv, self.expired_below)

    def requests(self, method=None):
        with self.lock:
            return [r for r in self._requests if method is None or r[0] == method]

    def _record(self, method, path, user, headers):
        with self.lock:
            self._requests.append((method, path, user))

    def get(self, resource, namespace, name):
        with self.lock:
            o = self.objects.get((resource, namespace or "", name))
            return copy.deepcopy(o) if o else None

    def list(self, resource):
        with self.lock:
            return [copy.deepcopy(o) for (r, _, _), o in sorted(self.objects.items()) if r == resource]

    def put(self, resource, obj):
        """Creates or replaces an object directly (no checks)."""
        meta = obj.setdefault("metadata", {})
        ns = meta.get("namespace", "") if RESOURCES[resource][1] else ""
        with self.cond:
            key = (resource, ns, meta["name"])
            typ = "MODIFIED" if key in self.objects else "ADDED"
            self._store(resource, key, obj, typ)
            return copy.deepcopy(obj)

    def remove(self, resource, namespace, name):
        with self.cond:
            key = (resource, namespace or "", name)
            obj = self.objects.pop(key, None)
            if obj is not None:
                self.rv += 1
                obj = copy.deepcopy(obj)
                obj["metadata"]["resourceVersion"] = str(self.rv)
                self._history(self.rv, "DELETED", resource, obj)

    def _history(self, rv, typ, resource, obj):
        self.history.append((rv, typ, resource, copy.deepcopy(obj)))
        if self.window and len(self.history) > self.window:
            del self.history[:len(self.history) - self.window]
        elif not self.window:
            self.history.clear()
        self.cond.notify_all()

    def _store(self, resource, key, obj, typ):
        self.rv += 1
        meta = obj.setdefault("metadata", {})
        meta["resourceVersion"] = str(self.rv)
        meta.setdefault("uid", str(uuid.uuid4()))
        meta.setdefault("creationTimestamp", _now())
        obj.setdefault("kind", RESOURCES[resource][0])
        obj.setdefault("apiVersion", group_version(resource))
        self.objects[key] = copy.deepcopy(obj)
        self._history(self.rv, typ, resource, obj)

    def _op(self, method, resource, ns, name, body, ctype):
        namespaced = RESOURCES[resource][1]
        ns = ns if namespaced else ""
        try:
            obj = json.loads(body) if body else None
        except ValueError:
            return 400, status(400, "BadRequest", "the body of the request was in an unknown format")
        with self.cond:
            if method == "GET":
                o = self.objects.get((resource, ns, name))
                if o is None:
                    return 404, status(404, "NotFound", f'{resource} "{name}" not found',
                                       {"name": name, "kind": resource})
                return 200, copy.deepcopy(o)
            if method == "DELETE":
                if (resource, ns, name) not in self.objects:
                    return 404, status(404, "NotFound", f'{resource} "{name}" not found', {"name": name, "kind": resource})
                self.remove(resource, ns, name)
                return 200, status(200, "", "deleted")
            if method == "POST":
                meta = obj.setdefault("metadata", {})
                if not meta.get("name") and meta.get("generateName"):
                    meta["name"] = meta["generateName"] + uuid.uuid4().hex[:5]
                if namespaced:
                    meta["namespace"] = ns or meta.get("namespace") or "default"
                key = (resource, meta.get("namespace", "") if namespaced else "", meta.get("name", ""))
                if not key[2]:
                    return 422, status(422, "Invalid", "name or generateName is required")
                if key in self.objects:
                    return 409, status(409, "AlreadyExists", f'{resource} "{key[2]}" already exists',
                                       {"name": key[2], "kind": resource})
                meta.pop("resourceVersion", None)
                meta["uid"] = str(uuid.uuid4())
                self._store(resource, key, obj, "ADDED")
                return 201, copy.deepcopy(self.objects[key])
            key = (resource, ns, name)
            cur = self.objects.get(key)
            if cur is None:
                return 404, status(404, "NotFound", f'{resource} "{name}" not found', {"name": name, "kind": resource})
            if method == "PATCH":
                new = _merge(copy.deepcopy(cur), obj or {})
                new["metadata"]["resourceVersion"] = cur["metadata"]["resourceVersion"]
            else:
                new = obj
                meta = new.setdefault("metadata", {})
                given = meta.get("resourceVersion")
                if given and given != cur["metadata"]["resourceVersion"]:
                    return 409, status(409, "Conflict",
                                       f'Operation cannot be fulfilled on {resource} "{name}": the object has been '
                                       f'modified; please apply your changes to the latest version and try again',
                                       {"name": name, "kind": resource})
                meta["uid"] = cur["metadata"]["uid"]
                meta["creationTimestamp"] = cur["metadata"].get("creationTimestamp")
                if namespaced:
                    meta["namespace"] = ns
            self._store(resource, key, new, "MODIFIED")
            return 200, copy.deepcopy(self.objects[key])

    def kubeconfig(self, path, token=None, namespace="default"):
        """A kubeconfig for this server (CA by file) and the given token."""
        token = token or next(iter(self.tokens))
        text = json.dumps({
            "apiVersion": "v1", "kind": "Config", "current-context": "standin",
            "clusters": [{"name": "standin", "cluster": {"server": self.url, "certificate-authority": self.ca}}],
            "users": [{"name": "agent", "user": {"token": token}}],
            "contexts": [{"name": "standin", "context": {"cluster": "standin", "user": "agent", "namespace": namespace}}],
        })
        pathlib.Path(path).write_text(text)
        return str(path)

    def close(self):
        self.closed = True
        with self.cond:
            self.cond.notify_all()
        self._httpd.shutdown()
        self._httpd.server_close()


# ---- object fixtures --------------------------------------------------------------

def node(name, labels=None):
    return {"metadata": {"name": name, "labels": labels or {}}, "spec": {}, "status": {}}


def namespace(name, labels=None):
    return {"metadata": {"name": name, "labels": labels or {}}}


def pod(name, ns, uid, node_name="node-a", ip="10.4.0.5", labels=None):
    return {"metadata": {"name": name, "namespace": ns, "uid": uid, "labels": labels or {}},
            "spec": {"nodeName": node_name, "containers": [{"name": "main", "image": "busybox"}]},
            "status": {"phase": "Running", "podIP": ip}}


def endpoints(name, ns, addresses):
    """addresses: (ip, node name, pod name, pod uid) tuples."""
    return {"metadata": {"name": name, "namespace": ns},
            "subsets": [{"addresses": [{"ip": ip, "nodeName": n,
                                        "targetRef": {"kind": "Pod", "namespace": ns, "name": p, "uid": u}}
                                       for ip, n, p, u in addresses],
                         "ports": [{"port": 80, "protocol": "TCP"}]}]}


def event(name, ns, reason="Started", message="Started container", kind="Pod", obj_name="web"):
    return {"metadata": {"name": name, "namespace": ns},
            "involvedObject": {"kind": kind, "namespace": ns, "name": obj_name},
            "reason": reason, "message": message, "type": "Normal", "count": 1,
            "source": {"component": "kubelet"}, "firstTimestamp": _now(), "lastTimestamp": _now()}


def _main():
    import argparse
    p = argparse.ArgumentParser()
    p.add_argument("folder")
    p.add_argument("--token", default="standin-token")
    p.add_argument("--window", type=int, default=1000)
    a = p.parse_args()
    s = ApiserverStandin(a.folder, tokens={a.token: "system:serviceaccount:default:agent"}, window=a.window)
    print(json.dumps({"port": s.port, "ca": s.ca, "url": s.url}), flush=True)
    # Commands on standard input, one JSON array per line:
    #   ["put", resource, object] ["remove", resource, ns, name] ["deny", resource, verb|null]
    #   ["allow", resource, verb|null] ["window", n] ["expire"] ["drop", resource, ns, name]
    #   ["absent", resource] ["present", resource]
    for line in sys.stdin:
        try:
            cmd = json.loads(line)
        except ValueError:
            continue
        op = cmd[0]
        if op == "put":
            s.put(cmd[1], cmd[2])
        elif op == "remove":
            s.remove(cmd[1], cmd[2], cmd[3])
        elif op == "deny":
            s.deny(cmd[1], cmd[2])
        elif op == "allow":
            s.allow(cmd[1], cmd[2])
        elif op == "window":
            s.set_window(cmd[1])
        elif op == "expire":
            s.expire()
        elif op == "drop":
            s.drop(cmd[1], cmd[2], cmd[3])
        elif op == "absent":
            with s.lock:
                s.absent.add(cmd[1])
        elif op == "present":
            with s.lock:
                s.absent.discard(cmd[1])
        print(json.dumps({"ok": op, "rv": s.rv}), flush=True)
    s.close()


if __name__ == "__main__":
    _main()
