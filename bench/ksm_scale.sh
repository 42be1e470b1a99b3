#!/usr/bin/env bash
# The elected agent of a large cluster: the API server stand-in
# (test/apiserver_standin.py) holding 200 nodes (one NotReady), 6,000 pods
# of 2 containers in mixed phases and states, 300 deployments, 600 replica
# sets, daemon sets, stateful sets, jobs, cron jobs, services, endpoints,
# persistent volumes and claims, and 300 events; `agent run` as the
# elected leader with "kubernetes_state_core" and "kubernetes_apiserver"
# (every 15 s) and the orchestrator explorer (every 10 s) on, posting to a
# loopback sink, for `runs` runs of 15 s; then the same at 1,500 pods, and
# the idle agent (leader election on, no checks):
#   95th percentile of the RSS readings at 6,000 pods;  goal: <= 150 MiB
#   peak of the RSS readings at 6,000 pods;             goal: <= 200 MiB
#   RSS growth after the second run at 6,000 pods;      goal: none (under 1 MiB)
#   CPU per run above idle, per 1,000 pods, at 6,000;   goal: <= 0.2 CPU-s
# with the CPU of a run split by thread, the serializer's own time and
# the bytes sent. Every goal is judged at the end: exits 1 when one is
# missed.
#
#   bench/ksm_scale.sh [build-dir] [runs]          (default 10 runs)
#   bench/ksm_scale.sh [build-dir] --dump FILE     one capture of what is sent
#   bench/ksm_scale.sh [build-dir] --objects FILE [pods]   the objects the
#       stand-in would hold, by resource, as one JSON object (no agent run)
#   bench/ksm_scale.sh [build-dir] --heap-profile DIR   6,000 pods, 8 runs,
#       the agent under gperftools' heap profiler (tcmalloc preloaded), a profile
#       at the end of every run:
#       DIR/agent.NNNN.heap, read with google-pprof --text bin/agent FILE
#
# RSS and Private_Dirty (/proc/<pid>/smaps_rollup) are read every quarter
# second of every 15 s slice (one run of each cluster check); each run is
# given the median, the 95th percentile and the peak of its readings (a
# flush holds the run's series and payloads for a second or two: the peak
# is what a memory limit must hold). "settled" is the median of the last
# three runs' medians; the peak and the 95th percentile over all the runs'
# readings are printed beside it, and the high-water mark (VmHWM, the
# start and the first lists included). CPU per run is the agent's user+sys over the slices
# divided by their number, less the idle agent's over 15 s. After the last
# slice the allocator's state is read from the agent's heap page
# (/debug/pprof/heap): the bytes in use (blocks mapped apart included),
# those free in its heaps, of them those in pieces under 4 KiB (no trim
# gives those back), and the anonymous resident memory beyond what is in
# use.
#
# --dump writes what the agent sends for the 6,000-pod cluster, sorted and
# made independent of time: every kubernetes_state/kube series (host, type,
# sorted tags, value; values that follow the clock shown as "*"), service
# checks, events, and the orchestrator's items (one line each, without
# group IDs and collection times). Two builds' dumps are compared with cmp.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-build}
source "$(dirname "${BASH_SOURCE[0]}")/build_info.sh"
print_build_info "$build"
[[ "$build" = /* ]] || build="$root/$build"
shift || true
[[ -x "$build/bin/agent" ]] || { echo "build the agent first" >&2; exit 1; }

exec /usr/bin/python3 - "$root" "$build" "$@" <<'PY'
import http.server, json, os, re, signal, subprocess, sys, tempfile, threading, time
root, build = sys.argv[1], sys.argv[2]
args = sys.argv[3:]
dump = profile = objects = None
runs = 10
if args and args[0] == "--dump":
    dump = args[1]
elif args and args[0] == "--objects":
    objects = args[1]
    runs = int(args[2]) if len(args) > 2 else 6000
elif args and args[0] == "--heap-profile":
    profile = os.path.abspath(args[1])
    os.makedirs(profile, exist_ok=True)
elif args:
    runs = int(args[0])
sys.path.insert(0, os.path.join(root, "test"))
sys.path.insert(0, os.path.join(root, "tools"))
from apiserver_standin import ApiserverStandin  # noqa: E402
from test_agent import free_port  # noqa: E402
import importlib.util  # noqa: E402
_spec = importlib.util.spec_from_file_location("receiver_tool", os.path.join(root, "tools", "test_receiver.py"))
_receiver_tool = importlib.util.module_from_spec(_spec)
_spec.loader.exec_module(_receiver_tool)
decode_body = _receiver_tool.decode_body

HZ = os.sysconf("SC_CLK_TCK")
TOKEN = "bench-scale-token"
CLUSTER_ID = "6f1c2b3a-0000-4000-8000-00000000beef"
CREATED = "2024-01-01T00:00:00Z"
SLICE = 15


def cpu_of(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / HZ


def threads_cpu(pid):
    """CPU seconds by thread name (numbered threads of one kind counted
    together); threads that ended are left out."""
    got = {}
    for tid in os.listdir(f"/proc/{pid}/task"):
        try:
            with open(f"/proc/{pid}/task/{tid}/stat") as f:
                head, _, rest = f.read().rpartition(")")
        except OSError:
            continue
        name = re.sub(r"[-_]?\d+$", "", head.partition("(")[2])
        fields = rest.split()
        got[name] = got.get(name, 0) + (int(fields[11]) + int(fields[12])) / HZ
    return got


def serialization_s(port):
    """The serializer's time building and compressing bodies, in seconds
    (the jsonstream counter of the agent's /debug/vars); None when the page
    cannot be read."""
    import urllib.request
    try:
        page = json.loads(urllib.request.urlopen(f"http://127.0.0.1:{port}/debug/vars", timeout=30).read())
        return page["jsonstream"]["TotalSerializationTime"] / 1e9
    except (OSError, ValueError, KeyError, TypeError):
        return None


def status_kb(pid, key):
    for line in open(f"/proc/{pid}/status"):
        if line.startswith(key + ":"):
            return int(line.split()[1])
    return 0


def allocator_state(port):
    """What the agent's allocator holds, in MiB, from its heap page; None
    when the page cannot be read."""
    import urllib.request
    try:
        page = urllib.request.urlopen(f"http://127.0.0.1:{port}/debug/pprof/heap", timeout=30).read().decode()
    except (OSError, ValueError):
        return None
    inuse = free = small = 0
    for heap in re.finditer(r'<heap nr="\d+">(.*?)</heap>', page, re.S):
        body = heap.group(1)
        system = re.search(r'<system type="current" size="(\d+)"/>', body)
        f = sum(int(v) for v in re.findall(r'<total type="(?:fast|rest)" count="\d+" size="(\d+)"/>', body))
        inuse += (int(system.group(1)) if system else 0) - f
        free += f
        small += sum(int(t) for to, t in re.findall(r'<(?:size|unsorted) from="\d+" to="(\d+)" total="(\d+)"', body)
                     if int(to) < 4096)
    mapped = re.search(r'<total type="mmap" count="\d+" size="(\d+)"/>', page)
    mapped = int(mapped.group(1)) if mapped else 0
    anon = re.search(r"^Anonymous:\s+(\d+) kB", page, re.M)
    mib = 1 << 20
    return {"inuse": (inuse + mapped) / mib, "mapped": mapped / mib, "free": free / mib, "small": small / mib,
            "idle": (int(anon.group(1)) * 1024 - inuse - mapped) / mib if anon else 0}


def meta(name, ns=None, uid=None, labels=None, owner=None):
    m = {"name": name, "uid": uid or f"uid-{ns or ''}-{name}", "creationTimestamp": CREATED, "labels": labels or {}}
    if ns:
        m["namespace"] = ns
    if owner:
        m["ownerReferences"] = [{"kind": owner[0], "name": owner[1], "uid": f"uid-{ns}-{owner[1]}",
                                 "controller": True}]
    return m


def container_spec(name):
    return {"name": name, "image": f"registry.example/{name}:1.4.2",
            "args": ["--port=8080", "--password", "hunter2"],
            "env": [{"name": "DB_PASSWORD", "value": "hunter2"}, {"name": "HOME", "value": "/home/app"}],
            "resources": {"requests": {"cpu": "250m", "memory": "128Mi"}, "limits": {"cpu": "1", "memory": "512Mi"}}}


def template(app):
    return {"metadata": {"labels": {"app": app}},
            "spec": {"containers": [container_spec("app"), container_spec("sidecar")]}}


def pod_state(i):
    """Phase, and the two containers' statuses, mixed by i."""
    r = i % 100
    def cs(name, state, ready, restarts=0, last=None):
        s = {"name": name, "ready": ready, "restartCount": restarts, "image": f"registry.example/{name}:1.4.2",
             "imageID": f"registry.example/{name}@sha256:{i:064x}", "containerID": f"containerd://{i:032x}{name}",
             "state": state}
        if last:
            s["lastState"] = last
        return s
    running = {"running": {"startedAt": CREATED}}
    if r < 88:
        return "Running", [cs("app", running, True), cs("sidecar", running, True, i % 3)]
    if r < 92:
        crash = {"waiting": {"reason": "CrashLoopBackOff", "message": "back-off 5m0s restarting failed container"}}
        last = {"terminated": {"reason": "OOMKilled" if r % 2 else "Error", "exitCode": 137 if r % 2 else 1,
                               "startedAt": CREATED, "finishedAt": CREATED}}
        return "Running", [cs("app", crash, False, 7 + r, last), cs("sidecar", running, True)]
    if r < 95:
        pull = {"waiting": {"reason": "ImagePullBackOff" if r % 2 else "ContainerCreating"}}
        return "Pending", [cs("app", pull, False), cs("sidecar", pull, False)]
    done = {"terminated": {"reason": "Completed", "exitCode": 0, "startedAt": CREATED, "finishedAt": CREATED}}
    failed = {"terminated": {"reason": "Error", "exitCode": 2, "startedAt": CREATED, "finishedAt": CREATED}}
    if r < 98:
        return "Succeeded", [cs("app", done, False), cs("sidecar", done, False)]
    return "Failed", [cs("app", failed, False), cs("sidecar", done, False)]


def fill(api, pods):
    nss = [f"team-{k}" for k in range(30)]
    for ns in nss + ["kube-system"]:
        api.put("namespaces", {"metadata": meta(ns, labels={"team": ns}), "status": {"phase": "Active"}})
    for i in range(200):
        ready = "False" if i == 17 else "True"
        api.put("nodes", {"metadata": meta(f"node-{i:03d}", labels={
            "topology.kubernetes.io/zone": f"eu-west-1{'abc'[i % 3]}", "node.kubernetes.io/instance-type": "m5.2xlarge",
            "kubernetes.io/hostname": f"node-{i:03d}"}),
            "spec": {"providerID": f"aws:///eu-west-1{'abc'[i % 3]}/i-{i:08x}"},
            "status": {"conditions": [{"type": "Ready", "status": ready},
                                      {"type": "MemoryPressure", "status": "False"},
                                      {"type": "DiskPressure", "status": "False"}],
                       "capacity": {"cpu": "8", "memory": "32Gi", "pods": "110"},
                       "allocatable": {"cpu": "7800m", "memory": "30Gi", "pods": "110"},
                       "nodeInfo": {"kubeletVersion": "v1.28.3", "kernelVersion": "6.1.0", "osImage": "Debian 12",
                                    "containerRuntimeVersion": "containerd://1.7.2"},
                       "images": [{"names": [f"registry.example/img-{k}:1"], "sizeBytes": 1 << 27}
                                  for k in range(10)]}})
    owners = []  # (kind, name, ns, app)
    for i in range(300):
        ns, app = nss[i % 30], f"web{i}"
        api.put("deployments", {"metadata": meta(app, ns, labels={"app": app}), "spec": {
            "replicas": 3, "selector": {"matchLabels": {"app": app}},
            "strategy": {"type": "RollingUpdate", "rollingUpdate": {"maxUnavailable": "25%", "maxSurge": "25%"}},
            "template": template(app)},
            "status": {"replicas": 3, "readyReplicas": 3 - (i % 7 == 0), "availableReplicas": 3 - (i % 7 == 0),
                       "updatedReplicas": 3, "observedGeneration": 1}})
        for h in ("5d8f7c9b4", "7c6b5a4d3"):
            rs = f"{app}-{h}"
            cur = h == "5d8f7c9b4"
            api.put("replicasets", {"metadata": meta(rs, ns, labels={"app": app, "pod-template-hash": h},
                                                     owner=("Deployment", app)),
                                    "spec": {"replicas": 3 if cur else 0, "template": template(app)},
                                    "status": {"replicas": 3 if cur else 0, "readyReplicas": 3 if cur else 0,
                                               "fullyLabeledReplicas": 3 if cur else 0}})
            if cur:
                owners.append(("ReplicaSet", rs, ns, app))
    for i in range(10):
        ns, app = nss[i], f"agent{i}"
        api.put("daemonsets", {"metadata": meta(app, ns, labels={"app": app}), "spec": {"template": template(app)},
                               "status": {"currentNumberScheduled": 200, "desiredNumberScheduled": 200,
                                          "numberReady": 199, "numberMisscheduled": 0, "updatedNumberScheduled": 200,
                                          "numberAvailable": 199, "numberUnavailable": 1}})
        owners.append(("DaemonSet", app, ns, app))
    for i in range(20):
        ns, app = nss[i % 30], f"db{i}"
        api.put("statefulsets", {"metadata": meta(app, ns, labels={"app": app}), "spec": {
            "replicas": 3, "serviceName": app, "template": template(app)},
            "status": {"replicas": 3, "readyReplicas": 3, "currentReplicas": 3, "updatedReplicas": 3}})
        owners.append(("StatefulSet", app, ns, app))
    for i in range(40):
        ns, cj = nss[i % 30], f"backup{i}"
        if i < 20:
            api.put("cronjobs", {"metadata": meta(cj, ns), "spec": {
                "schedule": "0 * * * *", "suspend": i % 5 == 0,
                "jobTemplate": {"spec": {"template": template(cj)}}},
                "status": {"lastScheduleTime": CREATED}})
        job = f"{cj}-{1700000000 + i}"
        api.put("jobs", {"metadata": meta(job, ns, labels={"job-name": job},
                                          owner=("CronJob", cj) if i < 20 else None),
                         "spec": {"completions": 1, "parallelism": 1, "template": template(cj)},
                         "status": {"succeeded": 0 if i % 4 == 0 else 1, "failed": 1 if i % 4 == 0 else 0,
                                    "conditions": [{"type": "Failed" if i % 4 == 0 else "Complete",
                                                    "status": "True"}],
                                    "startTime": CREATED}})
        owners.append(("Job", job, ns, cj))
    for i in range(300):
        ns, app = nss[i % 30], f"web{i}"
        api.put("services", {"metadata": meta(app, ns, labels={"app": app}), "spec": {
            "type": "LoadBalancer" if i % 50 == 0 else "ClusterIP", "clusterIP": f"10.96.{i // 250}.{i % 250}",
            "selector": {"app": app}, "ports": [{"name": "http", "port": 80, "targetPort": 8080, "protocol": "TCP"}]}})
        api.put("endpoints", {"metadata": meta(app, ns, labels={"app": app}), "subsets": [{
            "addresses": [{"ip": f"10.4.{i % 250}.{k}"} for k in range(3)],
            "notReadyAddresses": [{"ip": f"10.5.{i % 250}.1"}] if i % 7 == 0 else [],
            "ports": [{"name": "http", "port": 8080, "protocol": "TCP"}]}]})
    for i in range(60):
        ns = nss[i % 30]
        api.put("persistentvolumes", {"metadata": meta(f"pv-{i}"), "spec": {
            "capacity": {"storage": "10Gi"}, "accessModes": ["ReadWriteOnce"], "storageClassName": "gp3",
            "persistentVolumeReclaimPolicy": "Delete", "claimRef": {"namespace": ns, "name": f"data-{i}"}},
            "status": {"phase": "Bound" if i % 10 else "Available"}})
        api.put("persistentvolumeclaims", {"metadata": meta(f"data-{i}", ns), "spec": {
            "accessModes": ["ReadWriteOnce"], "storageClassName": "gp3", "volumeName": f"pv-{i}",
            "resources": {"requests": {"storage": "10Gi"}}},
            "status": {"phase": "Bound" if i % 10 else "Pending", "capacity": {"storage": "10Gi"}}})
    for i in range(pods):
        kind, oname, ns, app = owners[i % len(owners)]
        phase, statuses = pod_state(i)
        p = {"metadata": meta(f"{oname}-p{i:05d}", ns, labels={"app": app, "team": ns, "tier": "backend"},
                              owner=(kind, oname)),
             "spec": {"containers": [container_spec("app"), container_spec("sidecar")],
                      "serviceAccountName": "default", "restartPolicy": "Always"},
             "status": {"phase": phase, "containerStatuses": statuses, "qosClass": "Burstable",
                        "conditions": [{"type": "Ready", "status": "True" if phase == "Running" else "False"},
                                       {"type": "PodScheduled", "status": "True"}]}}
        if phase != "Pending" or i % 2:
            p["spec"]["nodeName"] = f"node-{i % 200:03d}"
            p["status"]["hostIP"] = f"10.0.{i % 200 // 250}.{i % 200}"
            p["status"]["podIP"] = f"10.4.{i // 250 % 250}.{i % 250}"
            p["status"]["startTime"] = CREATED
        api.put("pods", p)
    reasons = [("BackOff", "Back-off restarting failed container app", "Warning"),
               ("Unhealthy", "Readiness probe failed: HTTP probe failed with statuscode: 503", "Warning"),
               ("FailedScheduling", "0/200 nodes are available: 1 node(s) were not ready.", "Warning"),
               ("Pulled", "Container image already present on machine", "Normal"),
               ("Killing", "Stopping container app", "Normal"),
               ("FailedMount", "MountVolume.SetUp failed for volume \"data\"", "Warning")]
    for i in range(300):
        kind, oname, ns, app = owners[i % len(owners)]
        pname = f"{oname}-p{i % len(owners):05d}"
        reason, msg, typ = reasons[i % len(reasons)]
        api.put("events", {"metadata": meta(f"{pname}.{i:08x}", ns),
                           "involvedObject": {"kind": "Pod", "namespace": ns, "name": pname,
                                              "uid": f"uid-{ns}-{pname}"},
                           "reason": reason, "message": msg, "type": typ, "count": 1 + i % 4,
                           "source": {"component": "kubelet", "host": f"node-{i % 200:03d}"},
                           "firstTimestamp": CREATED, "lastTimestamp": CREATED})
    api.put("componentstatuses", {"metadata": {"name": "scheduler"},
                                  "conditions": [{"type": "Healthy", "status": "True", "message": "ok"}]})


class Sink:
    """A loopback intake that answers 202 at once; keeps the decoded
    bodies of the given paths when asked to."""

    def __init__(self, keep=()):
        self.keep = keep
        self.kept = []
        self.lock = threading.Lock()
        self.count = 0
        self.bytes = 0
        self.paths = {}
        sink = self

        class H(http.server.BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def log_message(self, *a):
                pass

            def do_POST(self):
                n = int(self.headers.get("Content-Length") or 0)
                raw = self.rfile.read(n)
                path = self.path.split("?", 1)[0]
                if any(path.startswith(k) for k in sink.keep):
                    codings = [c.strip().lower() for v in self.headers.get_all("Content-Encoding") or []
                               for c in v.split(",") if c.strip()]
                    body = decode_body(raw, codings, 1 << 30)
                    with sink.lock:
                        sink.kept.append((path, body))
                with sink.lock:
                    sink.count += 1
                    sink.bytes += n
                    sink.paths[path] = sink.paths.get(path, 0) + 1
                try:
                    self.send_response(202)
                    self.send_header("Content-Length", "2")
                    self.end_headers()
                    self.wfile.write(b"{}")
                except ConnectionError:
                    pass  # the agent stopping with a post in flight

            do_PUT = do_POST

        self.httpd = http.server.ThreadingHTTPServer(("127.0.0.1", 0), H)
        self.httpd.daemon_threads = True
        self.url = f"http://127.0.0.1:{self.httpd.server_address[1]}"
        threading.Thread(target=self.httpd.serve_forever, daemon=True).start()

    def close(self):
        self.httpd.shutdown()
        self.httpd.server_close()


def start(tmp, api, sink, checks):
    conf, confd = f"{tmp}/conf", f"{tmp}/conf.d"
    subprocess.run(["rm", "-rf", tmp])
    os.makedirs(conf)
    os.makedirs(confd)
    for name in checks:
        os.makedirs(f"{confd}/{name}.d")
        inst = {"min_collection_interval": SLICE}
        if name == "kubernetes_apiserver":
            inst["collect_events"] = True
        with open(f"{confd}/{name}.d/conf.yaml", "w") as f:
            f.write("init_config:\ninstances:\n  - " + json.dumps(inst) + "\n")
    port = free_port()
    settings = {"hostname": "bench", "api_key": "0" * 32, "log_file": f"{tmp}/agent.log", "run_path": tmp,
                "expvar_port": str(port), "cmd_port": free_port(), "zepstatsd_port": 0,
                "kel_url": sink.url, "cloud_provider_metadata": [], "confd_path": confd, "log_level": "warn",
                "kubernetes_kubeconfig_path": api.kubeconfig(f"{tmp}/kubeconfig", token=TOKEN),
                "kube_resources_namespace": "kelvane", "leader_election": True, "cluster_name": "scale",
                "clc_runner_enabled": True, "extra_config_providers": ["clusterchecks"],
                "enable_payloads.service_checks": True, "kube_cache_sync_timeout_seconds": 120,
                "orchestrator_explorer": {"enabled": "orchestrator" in checks, "orchestrator_zr_url": sink.url}}
    with open(f"{conf}/kelvane.yaml", "w") as f:
        f.write("".join(f"{k}: {json.dumps(v)}\n" for k, v in settings.items()))
    env = {k: v for k, v in os.environ.items() if not k.startswith("KEL_")}
    env.update(KUBERNETES="yes", KELVANE_SERVICE_ROOT=f"{tmp}/services", ZR_ORCHESTRATOR_CLUSTER_ID=CLUSTER_ID)
    if profile and checks:
        env.update(LD_PRELOAD="libtcmalloc.so.4", HEAPPROFILE=f"{profile}/agent",
                   HEAP_PROFILE_INUSE_INTERVAL=str(1 << 40), HEAP_PROFILE_ALLOCATION_INTERVAL="0",
                   HEAPPROFILESIGNAL=str(int(signal.SIGUSR2)))
    agent = subprocess.Popen([f"{build}/bin/agent", "-c", conf, "run"], stdout=subprocess.DEVNULL,
                             stderr=subprocess.STDOUT, env=env)
    agent.expvar_port = port
    return agent


CHECKS = ["kubernetes_state_core", "kubernetes_apiserver", "orchestrator"]


def median(v):
    v = sorted(v)
    return (v[(len(v) - 1) // 2] + v[len(v) // 2]) / 2


def p95(v):
    """The 95th percentile (nearest rank)."""
    v = sorted(v)
    return v[max(0, -(-95 * len(v) // 100) - 1)]


def rollup_mib(pid):
    """RSS and Private_Dirty in MiB, from /proc/<pid>/smaps_rollup."""
    got = {}
    for line in open(f"/proc/{pid}/smaps_rollup"):
        k, _, rest = line.partition(":")
        if k in ("Rss", "Private_Dirty"):
            got[k] = int(rest.split()[0]) / 1024
    return got["Rss"], got["Private_Dirty"]


def measure(tmp, pods, checks, slices):
    api = ApiserverStandin(f"{tmp}/api", tokens={TOKEN: "system:serviceaccount:kelvane:agent"})
    sink = Sink()
    try:
        fill(api, pods)
        agent = start(f"{tmp}/agent", api, sink, checks)
        try:
            time.sleep(20)  # start-up, the election and the first lists stay out of the slices
            c0 = last = cpu_of(agent.pid)
            th0, ser0, sent0 = threads_cpu(agent.pid), serialization_s(agent.expvar_port), sink.bytes
            cpu, runs_read = [], []
            t0 = time.monotonic()
            for i in range(1, slices + 1):
                # Read every quarter second: within a run the RSS swings
                # (a flush holds the run's series and payloads for a second
                # or two), so one reading a run would tell the moment it
                # falls on rather than what the agent holds.
                readings = []
                while time.monotonic() < t0 + SLICE * i:
                    readings.append(rollup_mib(agent.pid))
                    time.sleep(max(0, min(0.25, t0 + SLICE * i - time.monotonic())))
                now = cpu_of(agent.pid)
                cpu.append(now - last)
                last = now
                runs_read.append(readings or [rollup_mib(agent.pid)])
                if profile and checks:
                    os.kill(agent.pid, signal.SIGUSR2)  # a profile at the end of each run
            th1, ser1 = threads_cpu(agent.pid), serialization_s(agent.expvar_port)
            threads = {k: (v - th0.get(k, 0)) / slices for k, v in th1.items()}
            ser = (ser1 - ser0) / slices if ser0 is not None and ser1 is not None else None
            sent = (sink.bytes - sent0) / slices
            heap = allocator_state(agent.expvar_port) if checks and not profile else None
            rss = [[r for r, _ in run] for run in runs_read]
            dirty = [[d for _, d in run] for run in runs_read]
            return {"cpu": (last - c0) / slices, "slices": cpu, "rss": [median(v) for v in rss],
                    "rss_p95": [p95(v) for v in rss], "rss_peak": [max(v) for v in rss],
                    "all_rss": [x for v in rss for x in v], "dirty": [median(v) for v in dirty],
                    "dirty_peak": [max(v) for v in dirty], "all_dirty": [x for v in dirty for x in v],
                    "peak": status_kb(agent.pid, "VmHWM") / 1024, "posts": sink.count, "heap": heap,
                    "threads": threads, "serialization": ser, "sent": sent}
        finally:
            agent.terminate()
            agent.wait(timeout=60)
    finally:
        sink.close()
        api.close()


ORCH_TYPES = {41: "CollectorPod", 42: "CollectorReplicaSet", 43: "CollectorDeployment", 44: "CollectorService",
              45: "CollectorNode", 46: "CollectorCluster", 47: "CollectorJob", 48: "CollectorCronJob",
              49: "CollectorDaemonSet", 50: "CollectorStatefulSet"}
LATE = re.compile(r"is \d+ seconds late")  # a cron job's lateness follows the clock
TIMELY = re.compile(r"\.(age|uptime)$|duration|next_schedule|last_schedule|since|_delay$")


def write_dump(tmp, out):
    subprocess.run(["protoc", "-I" + root, "--python_out=" + tmp, "proto/process/agent.proto"], check=True)
    sys.path.insert(0, tmp)
    from google.protobuf import json_format  # noqa: E402
    from proto.process import agent_pb2  # noqa: E402
    api = ApiserverStandin(f"{tmp}/api", tokens={TOKEN: "system:serviceaccount:kelvane:agent"})
    sink = Sink(keep=("/api/v1/series", "/api/v1/check_run", "/api/v2/service_checks", "/intake/",
                       "/api/v1/orchestrator"))
    try:
        fill(api, 6000)
        agent = start(f"{tmp}/agent", api, sink, CHECKS)
        try:
            time.sleep(20 + 3 * SLICE)  # three runs of each check, flushed
        finally:
            agent.terminate()
            agent.wait(timeout=60)
    finally:
        sink.close()
        api.close()
    lines = set()
    kinds = {}
    series_bodies = series_bytes = series_sent = 0
    for path, body in sink.kept:
        if path == "/api/v1/series":
            series_bodies += 1
            series_bytes += len(body)
            doc = json.loads(body)
            series_sent += len(doc["series"])
            for s in doc["series"]:
                m = s["metric"]
                if not m.startswith(("kubernetes_state.", "kube_", "kubernetes.")):
                    continue
                for _, v in s["points"]:
                    val = "*" if TIMELY.search(m) else repr(v)
                    lines.add(f"series {m} {s.get('type', '')} host={s.get('host', '')} "
                              f"{','.join(sorted(s.get('tags') or []))} {val}")
        elif path in ("/api/v1/check_run", "/api/v2/service_checks"):
            for c in json.loads(body):
                if c["check"].startswith(("kubernetes_state.", "kube_", "kubernetes")):
                    lines.add(f"check {c['check']} {c['status']} host={c.get('host_name', '')} "
                              f"{','.join(sorted(c.get('tags') or []))} {c.get('message', '')!r}")
        elif path == "/intake/":
            try:
                doc = json.loads(body)
            except ValueError:
                continue
            for e in (doc.get("events") or {}).get("service-check") or []:
                if (e.get("msg_title") or "").startswith(("kubernetes_state.", "kube_", "kubernetes")):
                    e = {k: v for k, v in e.items() if k not in ("timestamp",)}
                    e["tags"] = sorted(e.get("tags") or [])
                    e["msg_text"] = LATE.sub("is * seconds late", e.get("msg_text") or "")
                    lines.add("check " + json.dumps(e, sort_keys=True))
            for e in (doc.get("events") or {}).get("kubernetes") or []:
                e = {k: v for k, v in e.items() if k not in ("timestamp",)}
                e["tags"] = sorted(e.get("tags") or [])
                lines.add("event " + json.dumps(e, sort_keys=True))
        else:
            t = body[2]
            kinds[t] = kinds.get(t, 0) + 1
            inner = subprocess.run(["zstd", "-d", "-c", "-q"], input=body[16:], capture_output=True,
                                   check=True).stdout
            msg = getattr(agent_pb2, ORCH_TYPES[t])()
            msg.ParseFromString(inner)
            d = json_format.MessageToDict(msg, preserving_proto_field_name=True)
            head = {k: v for k, v in d.items() if not isinstance(v, list) and k not in ("groupId", "groupSize", "group_id", "group_size")}
            for k, v in d.items():
                if isinstance(v, list):
                    for item in v:
                        if isinstance(item, dict):
                            item = {a: b for a, b in item.items() if a not in ("collection_timestamp",)}
                        lines.add(f"orch {t} {k} {json.dumps(head, sort_keys=True)} {json.dumps(item, sort_keys=True)}")
            if not any(isinstance(v, list) for v in d.values()):
                lines.add(f"orch {t} {json.dumps(head, sort_keys=True)}")
    with open(out, "w") as f:
        f.write("".join(sorted(line + "\n" for line in lines)))
    counts = {}
    for line in lines:
        counts[line.split(" ", 1)[0]] = counts.get(line.split(" ", 1)[0], 0) + 1
    print(f"{out}: {len(lines)} lines {counts}; orchestrator posts by type {dict(sorted(kinds.items()))}; "
          f"posts by path {dict(sorted(sink.paths.items()))}; series bodies {series_bodies}, "
          f"{series_bytes / 2**20:.1f} MiB of JSON, {series_sent} series")


class Collected:
    """What fill() puts, kept by resource."""

    def __init__(self):
        self.objects = {}

    def put(self, resource, obj):
        # As the stand-in stores it: a version of its own.
        obj["metadata"]["resourceVersion"] = str(sum(map(len, self.objects.values())) + 1)
        self.objects.setdefault(resource, []).append(obj)


if objects:
    c = Collected()
    fill(c, runs)
    with open(objects, "w") as f:
        json.dump(c.objects, f)
    sys.exit(0)

with tempfile.TemporaryDirectory(prefix="kscale") as tmp:
    if dump:
        write_dump(tmp, dump)
        sys.exit(0)
    if profile:
        r = measure(f"{tmp}/6000", 6000, CHECKS, 8)
        print(f"RSS per run, MiB: {' '.join(f'{v:.0f}' for v in r['rss'])}; profiles in {profile}")
        sys.exit(0)
    idle = measure(f"{tmp}/idle", 6000, [], 4)
    big = measure(f"{tmp}/6000", 6000, CHECKS, runs)
    small = measure(f"{tmp}/1500", 1500, CHECKS, runs)


print(f"{runs} runs of 15 s; idle agent (leader, no checks): {idle['cpu']:.3f} CPU-s per 15 s, "
      f"RSS {median(idle['rss'][-3:]):.0f} MiB")
for pods, r in ((6000, big), (1500, small)):
    settled = median(r["rss"][-3:])
    above = r["cpu"] - idle["cpu"]
    growth = max(r["rss"][1:]) - r["rss"][1] if len(r["rss"]) > 1 else 0
    print(f"{pods} pods: RSS settled {settled:.0f} MiB ({settled / (pods / 1000):.0f} MiB per 1,000 pods); "
          f"over all readings median {median(r['all_rss']):.0f}, 95th percentile {p95(r['all_rss']):.0f}, "
          f"peak {max(r['all_rss']):.0f} MiB; high-water mark {r['peak']:.0f} MiB; "
          f"growth after the second run {growth:.0f} MiB")
    print(f"  Private_Dirty over all readings: median {median(r['all_dirty']):.0f}, "
          f"95th percentile {p95(r['all_dirty']):.0f}, peak {max(r['all_dirty']):.0f} MiB; "
          f"CPU per run above idle {above:.3f} s ({above / (pods / 1000):.3f} per 1,000 pods); {r['posts']} posts")
    print(f"  RSS per run, MiB, median: {' '.join(f'{v:.0f}' for v in r['rss'])}")
    print(f"                    p95:    {' '.join(f'{v:.0f}' for v in r['rss_p95'])}")
    print(f"                    peak:   {' '.join(f'{v:.0f}' for v in r['rss_peak'])}")
    print(f"  Private_Dirty per run, MiB, median: {' '.join(f'{v:.0f}' for v in r['dirty'])}")
    print(f"                              peak:   {' '.join(f'{v:.0f}' for v in r['dirty_peak'])}")
    print(f"  CPU per run, s:   {' '.join(f'{v:.2f}' for v in r['slices'])}")
    top = sorted(r["threads"].items(), key=lambda kv: -kv[1])
    # A flush serializes on a thread of its own that ends with it: what
    # ended threads used is the process's CPU less the living threads'.
    ended = r["cpu"] - sum(max(0, v) for _, v in top)
    print(f"  CPU per run by thread, s: ended threads (each flush's aggregator-task) {ended:.2f}, " +
          ", ".join(f"{k} {v:.2f}" for k, v in top[:4] if v >= 0.005) +
          f", the other {max(0, len(top) - 4)} {sum(v for _, v in top[4:]):.2f}")
    if r["serialization"] is not None:
        print(f"  serializer's time building and compressing bodies per run: {r['serialization']:.2f} s; "
              f"sent per run {r['sent'] / 2**20:.1f} MiB (compressed)")
    if r.get("heap"):
        h = r["heap"]
        print(f"  allocator after the last run, MiB: {h['inuse']:.0f} in use ({h['mapped']:.0f} of it mapped apart), "
              f"{h['free']:.0f} free in the heaps ({h['small']:.0f} of it in pieces under 4 KiB); "
              f"resident beyond what is in use {h['idle']:.0f}")
b, s = median(big["rss"][-3:]), median(small["rss"][-3:])
print(f"cost of 4,500 more pods: {b - s:.0f} MiB ({(b - s) / 4.5:.1f} MiB per 1,000 pods), "
      f"{big['cpu'] - small['cpu']:.3f} CPU-s per run ({(big['cpu'] - small['cpu']) / 4.5:.3f} per 1,000 pods)")

# The goals, at 6,000 pods: each figure against its bound.
growth = max(big["rss"][1:]) - big["rss"][1] if len(big["rss"]) > 1 else 0
goals = [  # (what, figure, unit, the goal as said, whether it holds)
    ("95th percentile of the RSS readings", p95(big["all_rss"]), "MiB", "<= 150", p95(big["all_rss"]) <= 150),
    ("peak of the RSS readings", max(big["all_rss"]), "MiB", "<= 200", max(big["all_rss"]) <= 200),
    ("RSS growth after the second run", growth, "MiB", "none (< 1)", growth < 1),
    ("CPU per run above idle per 1,000 pods", (big["cpu"] - idle["cpu"]) / 6, "CPU-s", "<= 0.2",
     (big["cpu"] - idle["cpu"]) / 6 <= 0.2),
]
missed = [name for name, _, _, _, holds in goals if not holds]
print("goals at 6,000 pods: " + "; ".join(
    f"{name} {value:.3g} {unit} (goal {goal}: {'holds' if holds else 'MISSED'})"
    for name, value, unit, goal, holds in goals))
if missed:
    print("missed: " + ", ".join(missed))
    sys.exit(1)
PY
