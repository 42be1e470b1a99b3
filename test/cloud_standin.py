"""Loopback stand-ins of the cloud metadata services the agent asks, for the
end-to-end tests: the EC2 instance metadata service (session tokens, an
IMDSv2-only mode that refuses reads without a known token, an IMDSv1 mode),
the EC2 Query API (every request's Signature Version 4 checked with
botocore's signer), the GCE metadata server (403 without the flavor header),
Azure (400 without "Metadata: true" or an api-version), Alibaba, Tencent,
the ECS container agent's introspection API ("ecs_agent": "/", "/v1/metadata",
"/v1/tasks") and the ECS task metadata endpoint ("ecs_task": "/v2/metadata",
"/v2/metadataWithTags", "/v2/stats", and the v3 "/v3/<container>" and
"/v3/<container>/taskWithTags").

Each service listens on its own loopback port, in threads of the test
process:

    with CloudStandin() as cloud:
        settings = cloud.endpoints("ec2_metadata", "ec2_api", "gce_metadata")
        ...
        assert cloud.count("ec2_metadata", "/latest/api/token") == 1
        assert cloud.bad_signatures == 0

Per path faults: cloud.fault(service, path, kind) with kind one of "slow",
"404", "500", "nonjson", "long" (a 256-byte answer)."""

import json
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from urllib.parse import parse_qs, urlsplit

from botocore.auth import SigV4Auth
from botocore.awsrequest import AWSRequest
from botocore.credentials import Credentials

ACCESS_KEY = "AKIDSTANDIN0000001"
SECRET_KEY = "standin/secret+key/0000000000000000000000"
ROLE_ACCESS_KEY = "ASIAROLESTANDIN00001"
ROLE_SECRET_KEY = "role/secret+key/1111111111111111111111"
ROLE_TOKEN = "role-session-token"


class _Server(ThreadingHTTPServer):
    daemon_threads = True
    allow_reuse_address = True


class CloudStandin:
    def __init__(self, imds_mode="v2only", revoke_first_token_after=None):
        self.lock = threading.Lock()
        self.counts = {}
        self.faults = {}
        self.imds_mode = imds_mode  # "v2only", "v1", "both"
        self.revoke_first_token_after = revoke_first_token_after
        self.tokens = {}  # token -> reads
        self.revoked = set()
        self.token_seq = 0
        self.good_signatures = 0
        self.bad_signatures = 0
        self.region = "us-east-1"
        self.instance_id = "i-0123456789abcdef0"
        self.ec2 = {
            "/latest/meta-data/instance-id": self.instance_id,
            "/latest/meta-data/hostname": "ip-10-0-0-1.ec2.internal",
            "/latest/meta-data/local-ipv4": "10.0.0.1",
            "/latest/meta-data/public-ipv4": "203.0.113.10",
            "/latest/meta-data/network/interfaces/macs": "0a:00:00:00:00:01/\n",
            "/latest/meta-data/network/interfaces/macs/0a:00:00:00:00:01/vpc-id": "vpc-standin",
            "/latest/meta-data/iam/security-credentials/": "standin-role",
            "/latest/meta-data/iam/security-credentials/standin-role": json.dumps(
                {"Code": "Success", "AccessKeyId": ROLE_ACCESS_KEY, "SecretAccessKey": ROLE_SECRET_KEY,
                 "Token": ROLE_TOKEN}),
            "/latest/dynamic/instance-identity/document/": json.dumps(
                {"region": self.region, "instanceId": self.instance_id, "accountId": "123456789012"}),
        }
        self.ec2_tags = [("Name", "web-1"), ("env", "prod"), ("kubernetes.io/cluster/prod", "owned")]
        gce_attrs = {"startup-script": "echo secret", "role": "frontend", "cluster-name": "gke-1"}
        self.gce = {
            "/computeMetadata/v1/instance/hostname": "web1.c.standin-proj.internal",
            "/computeMetadata/v1/instance/name": "web1",
            "/computeMetadata/v1/project/project-id": "standin-proj",
            "/computeMetadata/v1/instance/attributes/cluster-name": "gke-1",
            "/computeMetadata/v1/instance/network-interfaces/": "0/\n",
            "/computeMetadata/v1/instance/network-interfaces/0/network": "projects/42/networks/standin-net",
            "/computeMetadata/v1/instance/network-interfaces/0/access-configs/0/external-ip": "198.51.100.7",
            "/computeMetadata/v1/?recursive=true": json.dumps({
                "instance": {"id": 4242, "tags": ["http-server"], "zone": "projects/42/zones/europe-west1-b",
                             "machineType": "projects/42/machineTypes/e2-medium",
                             "hostname": "web1.c.standin-proj.internal", "attributes": gce_attrs},
                "project": {"projectId": "standin-proj", "numericProjectId": 42}}),
        }
        self.azure_compute = {"vmId": "vm-standin-1", "name": "web1", "resourceGroupName": "rg1",
                              "subscriptionId": "s1"}
        self.azure_resource_id = "/subscriptions/s1/resourceGroups/rg1/providers/Microsoft.Compute/virtualMachines/web1"
        self.alibaba_id = "i-alibaba-standin"
        self.tencent_id = "ins-tencent-standin"
        self.ecs_cluster = "arn:aws:ecs:us-east-1:123456789012:cluster/default"
        self.ecs_task = {
            "Cluster": self.ecs_cluster, "TaskARN": "arn:aws:ecs:us-east-1:123456789012:task/default/f00d",
            "Family": "web", "Revision": "4", "KnownStatus": "RUNNING", "DesiredStatus": "RUNNING",
            "AvailabilityZone": "us-east-1a", "Limits": {"CPU": 0.5, "Memory": 1024},
            "Containers": [
                {"Name": "web", "DockerID": "c0ffee01", "DockerName": "ecs-web-4-web", "Image": "kelweb:1.2",
                 "KnownStatus": "RUNNING", "Labels": {"app": "web"}, "Limits": {"Memory": 512},
                 "CreatedAt": "2024-05-01T10:00:00Z", "StartedAt": "2024-05-01T10:00:02.5Z",
                 "Networks": [{"NetworkMode": "awsvpc", "IPv4Addresses": ["10.20.0.5"]}],
                 "Ports": [{"ContainerPort": 8080, "Protocol": "tcp"}]},
                {"Name": "web-b", "DockerID": "c0ffee02", "DockerName": "ecs-web-4-web-b", "Image": "kelweb:1.2",
                 "KnownStatus": "RUNNING", "CreatedAt": "2024-05-01T10:00:00Z",
                 "StartedAt": "2024-05-01T10:00:03Z",
                 "Networks": [{"NetworkMode": "awsvpc", "IPv4Addresses": ["10.20.0.6"]}]},
                {"Name": "sidecar", "DockerID": "c0ffee03", "DockerName": "ecs-web-4-sidecar", "Image": "kelweb:1.2",
                 "KnownStatus": "STOPPED", "CreatedAt": "2024-05-01T10:00:00Z",
                 "StartedAt": "2024-05-01T10:00:03Z",
                 "Networks": [{"NetworkMode": "awsvpc", "IPv4Addresses": ["10.20.0.7"]}]},
            ],
        }
        self.ecs_tags = {"TaskTags": {"team": "shop"}, "ContainerInstanceTags": {"rack": "r1"}}
        # The EC2-launched tasks the ECS agent lists.
        self.ecs_v1_tasks = [{"Arn": "arn:aws:ecs:us-east-1:123456789012:task/prod/ec2task", "KnownStatus": "RUNNING",
                              "DesiredStatus": "RUNNING", "Family": "api", "Version": "7",
                              "containers": [{"DockerId": "ec2c0001", "DockerName": "ecs-api-7-api", "Name": "api"}]}]
        self.servers = {}
        self.threads = []

    # ---- control -------------------------------------------------------------------------------

    def __enter__(self):
        for name in ("ec2_metadata", "ec2_api", "gce_metadata", "azure_metadata", "alibaba_metadata",
                     "tencent_metadata", "ecs_agent", "ecs_task"):
            srv = _Server(("127.0.0.1", 0), self._handler(name))
            self.servers[name] = srv
            t = threading.Thread(target=srv.serve_forever, name=f"standin-{name}", daemon=True)
            t.start()
            self.threads.append(t)
        return self

    def __exit__(self, *exc):
        for srv in self.servers.values():
            srv.shutdown()
            srv.server_close()

    def url(self, service):
        return f"http://127.0.0.1:{self.servers[service].server_address[1]}"

    def endpoints(self, *services):
        """The agent settings that aim `services` at the stand-ins ("ecs_task" is the
        `ecs_task_v2` key; "ecs_agent" is `ecs_agent_url`, not a test key)."""
        out = {"test_endpoints": {("ecs_task_v2" if s == "ecs_task" else s): self.url(s) for s in services
                                  if s != "ecs_agent"}}
        if "ecs_agent" in services:
            out["ecs_agent_url"] = self.url("ecs_agent") + "/"
        return out

    def ecs_metadata_uri(self, container_id):
        """The "ECS_CONTAINER_METADATA_URI" of a container of the task."""
        return f"{self.url('ecs_task')}/v3/{container_id}"

    def fault(self, service, path, kind):
        with self.lock:
            if kind is None:
                self.faults.pop((service, path), None)
            else:
                self.faults[(service, path)] = kind

    def count(self, service, path_prefix=""):
        with self.lock:
            return sum(n for (s, p), n in self.counts.items() if s == service and p.startswith(path_prefix))

    # ---- services ------------------------------------------------------------------------------

    def _handler(self, service):
        standin = self

        class Handler(BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def log_message(self, *args):
                pass

            def _reply(self, status, body=b"", ctype="text/plain"):
                if isinstance(body, str):
                    body = body.encode()
                self.send_response(status)
                self.send_header("Content-Type", ctype)
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)

            def _serve(self):
                length = int(self.headers.get("Content-Length") or 0)
                body = self.rfile.read(length) if length else b""
                path = self.path
                with standin.lock:
                    standin.counts[(service, path)] = standin.counts.get((service, path), 0) + 1
                    fault = standin.faults.get((service, path))
                if fault == "slow":
                    time.sleep(3)
                elif fault in ("404", "500"):
                    return self._reply(int(fault))
                elif fault == "nonjson":
                    return self._reply(200, "<html>not json</html>")
                elif fault == "long":
                    return self._reply(200, "h" * 256)
                getattr(standin, "_" + service)(self, path, body)

            do_GET = do_PUT = do_POST = _serve

        return Handler

    def _ec2_metadata(self, h, path, body):
        if path == "/latest/api/token":
            if h.command != "PUT":
                return h._reply(405)
            try:
                ttl = int(h.headers.get("X-aws-ec2-metadata-token-ttl-seconds", ""))
            except ValueError:
                ttl = 0
            if not 1 <= ttl <= 21600:
                return h._reply(400)
            with self.lock:
                self.token_seq += 1
                token = f"standin-token-{self.token_seq}"
                self.tokens[token] = 0
            return h._reply(200, token)
        token = h.headers.get("X-aws-ec2-metadata-token")
        with self.lock:
            known = token in self.tokens and token not in self.revoked
            if self.imds_mode == "v2only" and not known:
                refuse = True
            elif token is not None and not known and self.imds_mode != "v1":
                refuse = True
            else:
                refuse = False
            if not refuse and token in self.tokens:
                self.tokens[token] += 1
                if (self.revoke_first_token_after is not None and token == "standin-token-1"
                        and self.tokens[token] >= self.revoke_first_token_after):
                    self.revoked.add(token)
        if refuse:
            return h._reply(401)
        if path in self.ec2:
            return h._reply(200, self.ec2[path])
        return h._reply(404)

    def _ec2_api(self, h, path, body):
        ok = self._check_signature(h, body)
        with self.lock:
            if ok:
                self.good_signatures += 1
            else:
                self.bad_signatures += 1
        if not ok:
            return h._reply(401, "<Response><Errors><Error><Code>AuthFailure</Code><Message>bad signature"
                                 "</Message></Error></Errors></Response>", "text/xml")
        form = parse_qs(body.decode())
        if form.get("Action") != ["DescribeTags"] or form.get("Filter.1.Value.1") != [self.instance_id]:
            return h._reply(400, "<Response><Errors><Error><Code>InvalidParameterValue</Code></Error></Errors>"
                                 "</Response>", "text/xml")
        items = "".join(f"<item><resourceId>{self.instance_id}</resourceId><resourceType>instance</resourceType>"
                        f"<key>{k}</key><value>{v}</value></item>" for k, v in self.ec2_tags)
        xml = ('<?xml version="1.0" encoding="UTF-8"?><DescribeTagsResponse '
               'xmlns="http://ec2.amazonaws.com/doc/2016-11-15/"><requestId>r-1</requestId>'
               f"<tagSet>{items}</tagSet></DescribeTagsResponse>")
        return h._reply(200, xml, "text/xml")

    def _check_signature(self, h, body):
        auth = h.headers.get("Authorization", "")
        if not auth.startswith("AWS4-HMAC-SHA256 "):
            return False
        fields = dict(part.strip().split("=", 1) for part in auth[len("AWS4-HMAC-SHA256 "):].split(","))
        akid, date, region, service, _ = fields["Credential"].split("/")
        secrets = {ACCESS_KEY: (SECRET_KEY, None), ROLE_ACCESS_KEY: (ROLE_SECRET_KEY, ROLE_TOKEN)}
        if akid not in secrets or region != self.region or service != "ec2":
            return False
        secret, token = secrets[akid]
        signed = fields["SignedHeaders"].split(";")
        if "host" not in signed or "x-amz-date" not in signed:
            return False
        if token is not None and h.headers.get("X-Amz-Security-Token") != token:
            return False
        headers = {name: h.headers.get(name, "") for name in signed}
        amz_date = headers["x-amz-date"]
        req = AWSRequest(method=h.command, url=f"http://{headers['host']}{h.path}", data=body, headers=headers)
        req.context["timestamp"] = amz_date
        signer = SigV4Auth(Credentials(akid, secret, token), "ec2", region)
        canonical = signer.canonical_request(req)
        expected = signer.signature(signer.string_to_sign(req, canonical), req)
        return expected == fields["Signature"] and signer.signed_headers(signer.headers_to_sign(req)) == ";".join(signed)

    def _gce_metadata(self, h, path, body):
        if h.headers.get("Metadata-Flavor") != "Google":
            return h._reply(403)
        if path in self.gce:
            return h._reply(200, self.gce[path])
        return h._reply(404)

    def _azure_metadata(self, h, path, body):
        u = urlsplit(path)
        q = parse_qs(u.query)
        if h.headers.get("Metadata") != "true" or "api-version" not in q:
            return h._reply(400)
        if u.path == "/metadata/instance/compute":
            doc = dict(self.azure_compute)
            doc["resourceId"] = self.azure_resource_id
            return h._reply(200, json.dumps(doc), "application/json")
        prefix = "/metadata/instance/compute/"
        if u.path.startswith(prefix) and u.path[len(prefix):] in self.azure_compute:
            return h._reply(200, self.azure_compute[u.path[len(prefix):]])
        return h._reply(404)

    def _alibaba_metadata(self, h, path, body):
        if path == "/latest/meta-data/instance-id":
            return h._reply(200, self.alibaba_id)
        return h._reply(404)

    def _tencent_metadata(self, h, path, body):
        if path == "/meta-data/instance-id":
            return h._reply(200, self.tencent_id)
        return h._reply(404)

    def _ecs_agent(self, h, path, body):
        if path == "/":
            return h._reply(200, json.dumps({"AvailableCommands": ["/v1/metadata", "/v1/tasks"]}), "application/json")
        if path == "/v1/metadata":
            return h._reply(200, json.dumps({"Cluster": "prod", "Version": "Amazon ECS Agent - v1.50"}),
                            "application/json")
        if path == "/v1/tasks":
            with self.lock:
                tasks = list(self.ecs_v1_tasks)
            return h._reply(200, json.dumps({"Tasks": tasks}), "application/json")
        return h._reply(404, "404 page not found")

    def _ecs_task(self, h, path, body):
        with self.lock:
            task = json.loads(json.dumps(self.ecs_task))
        if path == "/v2/metadata":
            return h._reply(200, json.dumps(task), "application/json")
        if path in ("/v2/metadataWithTags",):
            task.update(self.ecs_tags)
            return h._reply(200, json.dumps(task), "application/json")
        if path == "/v2/stats":
            stats = {}
            for i, c in enumerate(task["Containers"]):
                if c["KnownStatus"] != "RUNNING":
                    stats[c["DockerID"]] = None
                    continue
                stats[c["DockerID"]] = {
                    "cpu_stats": {"cpu_usage": {"total_usage": 2000000000 + i, "usage_in_kernelmode": 500000000,
                                                "usage_in_usermode": 1500000000}, "system_cpu_usage": 9000000000},
                    "memory_stats": {"usage": 52428800, "limit": 4294967296,
                                     "stats": {"rss": 31457280, "cache": 1048576, "pgfault": 12}},
                    "blkio_stats": {"io_service_bytes_recursive": [{"major": 8, "minor": 0, "op": "Read", "value": 4096},
                                                                   {"major": 8, "minor": 0, "op": "Write", "value": 512}],
                                    "io_serviced_recursive": [{"major": 8, "minor": 0, "op": "Read", "value": 3}]},
                    "networks": {"eth1": {"rx_bytes": 1000, "rx_packets": 10, "tx_bytes": 2000, "tx_packets": 20}},
                }
            return h._reply(200, json.dumps(stats), "application/json")
        parts = path.split("/")
        if len(parts) >= 3 and parts[1] == "v3":
            cid = parts[2]
            mine = [c for c in task["Containers"] if c["DockerID"] == cid]
            if not mine:
                return h._reply(404, "no such container")
            if len(parts) == 3:
                return h._reply(200, json.dumps(mine[0]), "application/json")
            if parts[3:] == ["taskWithTags"]:
                task.pop("AvailabilityZone", None)
                task.update(self.ecs_tags)
                return h._reply(200, json.dumps(task), "application/json")
        return h._reply(404, "404 page not found")
