#!/usr/bin/python3
"""A loopback stand-in of the remote-configuration backend.

It keeps two signed-metadata repositories, "director" and "config", with
Ed25519 keys made for this run (python3-nacl), and serves
"GET /configurations" in msgpack (python3-msgpack): the request body is a
ClientLatestConfigsRequest, the answer a LatestConfigsResponse. An answer
carries the metadata and files only when the client's config snapshot
version is behind (or a fault is set).

    rc_backend.py --info info.json [--port 0] [--org 2] [--api-key K] [--app-key A]

info.json receives {"port", "config_root", "director_root"} (the version 1
roots, for the agent's configuration) once the server listens.

Control (POST /control, JSON):
    {"op": "set", "product": "APM_SAMPLING", "name": "barsvc", "content": "<text>"}   (or "content_b64")
        a new version of both repositories with that file
    {"op": "rotate", "repo": "director"|"config"}   a new root (new root keys)
    {"op": "fault", "kind": "bad_signature"|"expired_timestamp"|"rollback"|"hash_mismatch"|"status500"
                            |"empty_body"|"cut_body"|""}
        empty_body: 200 with no body; cut_body: the answer without its last 3 bytes
GET /requests: the requests received so far (decoded, with their headers).
"""

import argparse
import base64
import hashlib
import json
import os
import sys
import threading
import time
from datetime import datetime, timedelta, timezone
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

import msgpack
import nacl.signing


def canonical(o):
    if isinstance(o, dict):
        return "{" + ",".join(canonical(k) + ":" + canonical(o[k]) for k in sorted(o)) + "}"
    if isinstance(o, list):
        return "[" + ",".join(canonical(e) for e in o) + "]"
    if isinstance(o, bool):
        return "true" if o else "false"
    if o is None:
        return "null"
    if isinstance(o, int):
        return str(o)
    if isinstance(o, str):
        return '"' + o.replace("\\", "\\\\").replace('"', '\\"') + '"'
    raise TypeError(type(o))


def expiry(delta):
    return (datetime.now(timezone.utc) + delta).strftime("%Y-%m-%dT%H:%M:%SZ")


class Key:
    def __init__(self):
        self.sk = nacl.signing.SigningKey.generate()
        self.public = {"keytype": "ed25519", "scheme": "ed25519",
                       "keyval": {"public": self.sk.verify_key.encode().hex()}}
        self.id = hashlib.sha256(canonical(self.public).encode()).hexdigest()


def sign(signed, keys):
    msg = canonical(signed).encode()
    sigs = [{"keyid": k.id, "sig": k.sk.sign(msg).signature.hex()} for k in keys]
    return json.dumps({"signatures": sigs, "signed": signed}).encode()


def meta(raw, version):
    return {"version": version, "length": len(raw), "hashes": {"sha256": hashlib.sha256(raw).hexdigest()}}


PRODUCTS = ["LIVE_DEBUGGING", "APPSEC", "RUNTIME_SECURITY", "APM_SAMPLING", "TESTING1", "TESTING2"]


class Repo:
    def __init__(self, name, delegated, start_expired=False):
        self.name, self.delegated = name, delegated
        self.root_keys = [Key(), Key()]
        self.ts_key, self.snap_key, self.targets_key, self.deleg_key = Key(), Key(), Key(), Key()
        self.roots = []  # (version, raw)
        self.add_root(self.root_keys, expired=start_expired)
        self.ts_v = self.snap_v = self.targets_v = 0
        self.deleg_v = {}

    def root_signed(self, version, root_keys, expired=False):
        keys = {k.id: k.public for k in root_keys + [self.ts_key, self.snap_key, self.targets_key]}
        one = lambda k: {"keyids": [k.id], "threshold": 1}  # noqa: E731
        return {"_type": "root", "spec_version": "1.0", "version": version,
                "expires": expiry(timedelta(days=-1 if expired else 365)),
                "consistent_snapshot": True, "keys": keys,
                "roles": {"root": {"keyids": [k.id for k in root_keys], "threshold": 2},
                          "timestamp": one(self.ts_key), "snapshot": one(self.snap_key),
                          "targets": one(self.targets_key)}}

    def add_root(self, new_keys, expired=False):
        version = len(self.roots) + 1
        signers = new_keys + (self.root_keys if version > 1 else [])
        self.roots.append((version, sign(self.root_signed(version, new_keys, expired), signers)))
        self.root_keys = new_keys

    def publish(self, targets, ts_expires=None, ts_keys=None):
        """The documents of the next version for `targets` {path: (bytes, custom)}; commits the versions."""
        self.ts_v += 1
        self.snap_v += 1
        self.targets_v += 1
        docs = {"delegated": []}
        snap_meta = {}
        if self.delegated:
            roles = []
            by_product = {}
            for path, (raw, custom) in targets.items():
                by_product.setdefault(path.split("/")[1], {})[path] = (raw, custom)
            for p in PRODUCTS:
                roles.append({"name": p, "keyids": [self.deleg_key.id], "threshold": 1, "terminating": True,
                              "paths": [f"*/{p}/*/*"]})
            for p, files in by_product.items():
                self.deleg_v[p] = self.deleg_v.get(p, 0) + 1
                signed = {"_type": "targets", "spec_version": "1.0", "version": self.deleg_v[p],
                          "expires": expiry(timedelta(days=1)),
                          "targets": {path: self.entry(raw, custom) for path, (raw, custom) in files.items()}}
                raw_doc = sign(signed, [self.deleg_key])
                docs["delegated"].append((self.deleg_v[p], p, raw_doc))
                snap_meta[p + ".json"] = {"version": self.deleg_v[p]}
            top = {"_type": "targets", "spec_version": "1.0", "version": self.targets_v,
                   "expires": expiry(timedelta(days=1)), "targets": {},
                   "delegations": {"keys": {self.deleg_key.id: self.deleg_key.public}, "roles": roles}}
        else:
            top = {"_type": "targets", "spec_version": "1.0", "version": self.targets_v,
                   "expires": expiry(timedelta(days=1)),
                   "targets": {path: self.entry(raw, custom) for path, (raw, custom) in targets.items()}}
        docs["targets"] = (self.targets_v, sign(top, [self.targets_key]))
        snap_meta["targets.json"] = {"version": self.targets_v}
        snap = {"_type": "snapshot", "spec_version": "1.0", "version": self.snap_v,
                "expires": expiry(timedelta(days=1)), "meta": snap_meta}
        docs["snapshot"] = (self.snap_v, sign(snap, [self.snap_key]))
        ts = {"_type": "timestamp", "spec_version": "1.0", "version": self.ts_v,
              "expires": ts_expires or expiry(timedelta(days=1)),
              "meta": {"snapshot.json": meta(docs["snapshot"][1], self.snap_v)}}
        docs["timestamp"] = (self.ts_v, sign(ts, ts_keys or [self.ts_key]))
        docs["roots"] = list(self.roots)
        return docs

    @staticmethod
    def entry(raw, custom):
        e = {"length": len(raw), "hashes": {"sha256": hashlib.sha256(raw).hexdigest()}}
        if custom is not None:
            e["custom"] = custom
        return e


def top(v_raw):
    return {"Version": v_raw[0], "Raw": v_raw[1]}


class Backend:
    def __init__(self, org, api_key, app_key, start_expired=False):
        self.org, self.api_key, self.app_key = org, api_key, app_key
        self.lock = threading.Lock()
        self.director = Repo("director", False, start_expired)
        self.config = Repo("config", True)
        self.files = {}  # logical path -> bytes
        self.states = []  # answers by version, oldest first
        self.current = None
        self.fault = ""
        self.requests = []

    def targets(self, files, director):
        return {p: (raw, {"org_id": str(self.org)} if director else None) for p, raw in files.items()}

    def build(self, files, **kw):
        cfg = self.config.publish(self.targets(files, False))
        dr = self.director.publish(self.targets(files, True), **kw)
        wire = []
        for p, raw in files.items():
            d, _, base = p.rpartition("/")
            wire.append({"Path": f"{d}/{hashlib.sha256(raw).hexdigest()}.{base}", "Raw": raw})
        return {"ConfigMetas": {"Roots": [top(r) for r in cfg["roots"]], "Timestamp": top(cfg["timestamp"]),
                                "Snapshot": top(cfg["snapshot"]), "TopTargets": top(cfg["targets"]),
                                "DelegatedTargets": [{"Version": v, "Role": r, "Raw": raw}
                                                     for v, r, raw in cfg["delegated"]]},
                "DirectorMetas": {"Roots": [top(r) for r in dr["roots"]], "Timestamp": top(dr["timestamp"]),
                                  "Snapshot": top(dr["snapshot"]), "Targets": top(dr["targets"])},
                "TargetFiles": wire}

    def set(self, product, name, content):
        with self.lock:
            self.files[f"{self.org}/{product}/{name}/config"] = content
            self.current = self.build(dict(self.files))
            self.states.append(self.current)

    def rotate(self, repo):
        with self.lock:
            r = self.director if repo == "director" else self.config
            r.add_root([Key(), Key()])

    def forged(self):
        """The answer a fault gives: a would-be next version. Its versions are used up (a backend never signs
        two documents of one version), but the files stay as they were."""
        kind = self.fault
        if kind == "rollback":
            return self.states[0]
        files = dict(self.files)
        if kind == "bad_signature":
            return self.build(files, ts_keys=[Key()])
        if kind == "expired_timestamp":
            return self.build(files, ts_expires=expiry(timedelta(days=-1)))
        if kind == "hash_mismatch":
            a = self.build(files)
            for f in a["TargetFiles"]:
                raw = bytearray(f["Raw"])
                raw[-1] ^= 1
                f["Raw"] = bytes(raw)
            return a
        return self.build(files)

    BODY_FAULTS = ("status500", "empty_body", "cut_body")

    def answer(self, req):
        with self.lock:
            if self.fault and self.fault not in self.BODY_FAULTS and self.states:
                return self.forged()
            if self.current is None:
                return {"ConfigMetas": None, "DirectorMetas": None, "TargetFiles": []}
            have = req.get("CurrentConfigSnapshotVersion", 0)
            if have >= self.current["ConfigMetas"]["Snapshot"]["Version"]:
                return {"ConfigMetas": None, "DirectorMetas": None, "TargetFiles": []}
            a = dict(self.current)
            a["ConfigMetas"] = dict(a["ConfigMetas"])
            a["ConfigMetas"]["Roots"] = [r for r in a["ConfigMetas"]["Roots"]
                                         if r["Version"] > req.get("CurrentConfigRootVersion", 0)]
            a["DirectorMetas"] = dict(a["DirectorMetas"])
            a["DirectorMetas"]["Roots"] = [r for r in a["DirectorMetas"]["Roots"]
                                           if r["Version"] > req.get("CurrentDirectorRootVersion", 0)]
            return a


def serve(backend, port):
    class H(BaseHTTPRequestHandler):
        def log_message(self, *a):
            pass

        def reply(self, code, body, ctype="application/json"):
            self.send_response(code)
            self.send_header("Content-Type", ctype)
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)

        def body(self):
            return self.rfile.read(int(self.headers.get("Content-Length") or 0))

        def do_GET(self):
            if self.path == "/requests":
                with backend.lock:
                    return self.reply(200, json.dumps(backend.requests).encode())
            if self.path != "/configurations":
                return self.reply(404, b"not found")
            raw = self.body()
            headers = {k: v for k, v in self.headers.items()}
            try:
                req = msgpack.unpackb(raw, raw=False)
            except Exception as e:  # noqa: BLE001
                return self.reply(400, str(e).encode())
            with backend.lock:
                backend.requests.append({"headers": headers, "body": {k: v for k, v in req.items()
                                                                      if not isinstance(v, bytes)}})
                fault = backend.fault
            h = self.headers
            if (h.get("ZR-Api-Key") != backend.api_key or h.get("ZR-Application-Key") != backend.app_key
                    or h.get("Content-Type") != "application/msgpack"):
                return self.reply(403, b"bad credentials")
            if fault == "status500":
                return self.reply(500, msgpack.packb({"ConfigMetas": None}), "application/msgpack")
            if fault == "empty_body":
                return self.reply(200, b"", "application/msgpack")
            body = msgpack.packb(backend.answer(req), use_bin_type=True)
            self.reply(200, body[:-3] if fault == "cut_body" else body, "application/msgpack")

        def do_POST(self):
            if self.path != "/control":
                return self.reply(404, b"not found")
            c = json.loads(self.body() or b"{}")
            op = c.get("op")
            if op == "set":
                content = base64.b64decode(c["content_b64"]) if "content_b64" in c else c["content"].encode()
                backend.set(c["product"], c["name"], content)
            elif op == "rotate":
                backend.rotate(c["repo"])
            elif op == "fault":
                with backend.lock:
                    backend.fault = c.get("kind", "")
            else:
                return self.reply(400, b"unknown op")
            self.reply(200, b"{}")

    srv = ThreadingHTTPServer(("127.0.0.1", port), H)
    return srv


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--info", required=True)
    ap.add_argument("--port", type=int, default=0)
    ap.add_argument("--org", type=int, default=2)
    ap.add_argument("--api-key", default="apikey")
    ap.add_argument("--app-key", default="appkey")
    ap.add_argument("--start-root-expired", action="store_true", help="the director's first root is expired")
    a = ap.parse_args()
    b = Backend(a.org, a.api_key, a.app_key, a.start_root_expired)
    srv = serve(b, a.port)
    info = {"port": srv.server_address[1], "config_root": b.config.roots[0][1].decode(),
            "director_root": b.director.roots[0][1].decode()}
    tmp = a.info + ".tmp"
    with open(tmp, "w") as f:
        json.dump(info, f)
    os.rename(tmp, a.info)
    try:
        srv.serve_forever(poll_interval=0.2)
    except KeyboardInterrupt:
        pass


if __name__ == "__main__":
    sys.exit(main())
