"""The Kubernetes resource messages of the process schema against other
implementations of the same schema file: python3-protobuf (its C++
backend, from protoc's --python_out of proto/process/agent.proto) writes
and reads them, protoc decodes our bytes, zstd reads our legacy frames.
The driver is kelvane-schema-codec (stdin to stdout). The pods come from
test/testdata/orchestrator/pods.json (the Kubernetes API's JSON)."""

import json
import os
import subprocess
import textwrap

import pytest

BIN = os.environ.get("KELVANE_BIN", os.path.join(os.path.dirname(__file__), "..", "build", "bin"))
SRC = os.environ.get("KELVANE_SOURCE", os.path.join(os.path.dirname(__file__), ".."))
DRIVER = os.path.join(BIN, "kelvane-schema-codec")
PY = "/usr/bin/python3"
PROTO = "proto/process/agent.proto"
PODS = os.path.join(SRC, "test", "testdata", "orchestrator", "pods.json")

COLLECTORS = [
    ("CollectorPod", 41), ("CollectorReplicaSet", 42), ("CollectorDeployment", 43), ("CollectorService", 44),
    ("CollectorNode", 45), ("CollectorCluster", 46), ("CollectorJob", 47), ("CollectorCronJob", 48),
    ("CollectorDaemonSet", 49), ("CollectorStatefulSet", 50), ("CollectorPersistentVolume", 51),
    ("CollectorPersistentVolumeClaim", 52), ("CollectorRole", 54), ("CollectorRoleBinding", 55),
    ("CollectorClusterRole", 56), ("CollectorClusterRoleBinding", 57), ("CollectorServiceAccount", 58),
    ("CollectorManifest", 80),
]

# The item messages the collector messages carry, directly or nested.
ITEMS = [
    "Cluster", "Metadata", "OwnerReference", "ObjectReference", "ServicePort", "ServiceSessionAffinityConfig",
    "Node", "NodeStatus", "NodeCondition", "ContainerImage", "Taint", "ServiceSpec", "ServiceStatus", "Service",
    "Deployment", "ReplicaSet", "LabelSelectorRequirement", "Pod", "ContainerStatus", "Manifest",
    "ResourceRequirements", "JobSpec", "JobStatus", "Job", "CronJobSpec", "CronJobStatus", "CronJob",
    "DaemonSetSpec", "DaemonSetStatus", "DaemonSet", "StatefulSetSpec", "StatefulSetStatus", "StatefulSet",
    "PersistentVolume", "PersistentVolumeSpec", "PersistentVolumeStatus", "NodeSelectorTerm",
    "PersistentVolumeClaim", "PersistentVolumeClaimStatus", "PersistentVolumeClaimSpec",
    "TypedLocalObjectReference", "PersistentVolumeClaimCondition", "PolicyRule", "Subject", "Role",
    "RoleBinding", "ClusterRole", "ClusterRoleBinding", "ServiceAccount",
]

# Builds a CollectorPod from the fixture pods with every member set; maps
# get `entries` entries each. ONE_UNKNOWN: pod 7 carries an unknown field 99.
POD_BUILDER = textwrap.dedent("""
    import datetime, json, sys
    from proto.process import agent_pb2 as pb

    def secs(t):
        return int(datetime.datetime.fromisoformat(t.replace("Z", "+00:00")).timestamp()) if t else 0

    def milli(v):
        return int(v[:-1]) if v.endswith("m") else int(v) * 1000

    def mem(v):
        return int(v[:-2]) * (1 << 20)

    def collector(pods, entries, unknown_in=None):
        c = pb.CollectorPod()
        c.hostName = "h"
        c.clusterName = "cluster-a"
        c.clusterId = "6f1c2b3a-0000-4000-8000-000000000001"
        c.groupId = -7
        c.groupSize = 3
        c.host.id = -5
        c.host.orgId = 2
        c.host.name = "host"
        c.host.allTags.extend(["a:b", ""])
        c.tags.extend(["kube_cluster_name:cluster-a", ""])
        for i, k in enumerate(pods):
            p = c.pods.add()
            md, spec, st = k["metadata"], k["spec"], k["status"]
            p.metadata.name = md["name"]
            p.metadata.namespace = md["namespace"]
            p.metadata.uid = md["uid"]
            p.metadata.creationTimestamp = secs(md["creationTimestamp"])
            p.metadata.deletionTimestamp = -1 if i == 3 else 0
            p.metadata.labels.extend(["%s:%s" % kv for kv in sorted(md["labels"].items())])
            p.metadata.annotations.extend(["%s:%s" % kv for kv in sorted(md["annotations"].items())])
            for o in md["ownerReferences"]:
                p.metadata.ownerReferences.add(name=o["name"], uid=o["uid"], kind=o["kind"])
            p.metadata.ownerReferences.add()
            p.metadata.resourceVersion = md["resourceVersion"]
            p.metadata.finalizers.extend(["f", ""])
            p.IP = st["podIP"]
            p.nominatedNodeName = "n"
            p.nodeName = spec["nodeName"]
            p.phase = st["phase"]
            p.restartCount = -3 if i == 5 else sum(s["restartCount"] for s in st["containerStatuses"])
            for s in st["containerStatuses"]:
                cs = p.containerStatuses.add(name=s["name"], containerID=s["containerID"], ready=s["ready"],
                                             restartCount=s["restartCount"])
                if "running" in s["state"]:
                    cs.state = "Running"
                else:
                    cs.state = "Waiting"
                    w = s["state"]["waiting"]
                    cs.message = w["reason"] + " " + w["message"]
            p.initContainerStatuses.add(name="init", restartCount=-1, state="Terminated")
            p.conditionMessage = st["conditions"][0]["message"]
            p.status = "Running"
            p.yaml = json.dumps(k, separators=(",", ":")).encode()
            p.tags.extend(["pod_phase:running", ""])
            if i % 10 == 0:
                p.host.name = "h%d" % i
            for ctr in spec["containers"]:
                r = p.resourceRequirements.add(name=ctr["name"], type=pb.container)
                res = ctr["resources"]
                for n in range(entries):
                    sfx = "" if n == 0 else "-%d" % n
                    r.limits["cpu" + sfx] = milli(res["limits"]["cpu"]) + n
                    r.requests["memory" + sfx] = mem(res["requests"]["memory"]) - n
            p.resourceRequirements.add(type=7)
            p.QOSClass = st["qosClass"]
            p.priorityClass = spec["priorityClassName"]
            if i == unknown_in:
                p.MergeFromString(b"\\x98\\x06\\x05")  # field 99, a varint: unknown to both
        return c

    pods = json.load(open(sys.argv[1]))["items"]
""")

# Fills any message from its descriptor with random values: several map
# entries, negative numbers, 128-byte strings, empty elements and present
# empty messages; then unknown fields of wire types 0, 1, 2, 3 and 5.
FILLER = textwrap.dedent("""
    import random
    from google.protobuf import descriptor as D
    T = D.FieldDescriptor

    def scalar(f, r):
        t = f.type
        if t == T.TYPE_INT32 or t == T.TYPE_ENUM:
            return r.choice([0, 1, -1, 300, -2147483648, 2147483647, r.randint(-2**31, 2**31 - 1)])
        if t == T.TYPE_INT64:
            return r.choice([0, -1, 1700000000, -2**63, 2**63 - 1, r.randint(-2**63, 2**63 - 1)])
        if t == T.TYPE_UINT32:
            return r.choice([0, 1, 4294967295, r.randint(0, 2**32 - 1)])
        if t == T.TYPE_UINT64:
            return r.choice([0, 1, 2**64 - 1, r.randint(0, 2**64 - 1)])
        if t == T.TYPE_BOOL:
            return r.random() < 0.5
        if t == T.TYPE_STRING:
            return r.choice(["", "a", "x" * 128, "\\u00e9\\n\\"q", "k%d" % r.randint(0, 99)])
        if t == T.TYPE_BYTES:
            return r.choice([b"", b"\\x00\\xff", b"y" * 128, b'{"kind":"Pod"}'])
        raise ValueError(t)

    def fill(m, r, depth=3):
        for f in m.DESCRIPTOR.fields:
            if r.random() < 0.15:
                continue
            if f.message_type is not None and f.message_type.GetOptions().map_entry:
                mp = getattr(m, f.name)
                for _ in range(r.randint(0, 4)):
                    mp[scalar(f.message_type.fields_by_name["key"], r)] = \\
                        scalar(f.message_type.fields_by_name["value"], r)
            elif f.type == T.TYPE_MESSAGE:
                if f.label == T.LABEL_REPEATED:
                    for _ in range(r.randint(0, 3 if depth > 0 else 1)):
                        e = getattr(m, f.name).add()
                        if depth > 0 and r.random() < 0.7:
                            fill(e, r, depth - 1)
                elif depth > 0 or r.random() < 0.5:
                    sub = getattr(m, f.name)
                    sub.SetInParent()
                    if depth > 0 and r.random() < 0.8:
                        fill(sub, r, depth - 1)
            elif f.label == T.LABEL_REPEATED:
                getattr(m, f.name).extend(scalar(f, r) for _ in range(r.randint(0, 3)))
            else:
                setattr(m, f.name, scalar(f, r))

    UNKNOWN = bytes.fromhex("b8 3e 05"        # field 999, varint
                            "c1 3e 01 02 03 04 05 06 07 08"  # 1000, fixed64
                            "ca 3e 02 61 62"  # 1001, length-delimited
                            "d3 3e 08 01 d4 3e"  # 1002, a group holding a varint
                            "dd 3e 01 02 03 04")  # 1003, fixed32
""")


def run(args, data=b"", expect_ok=True):
    p = subprocess.run([DRIVER, "process"] + args, input=data, capture_output=True, timeout=60)
    if expect_ok:
        assert p.returncode == 0, p.stderr.decode()
    return p


@pytest.fixture(scope="module")
def gen(tmp_path_factory):
    d = tmp_path_factory.mktemp("pb")
    subprocess.run(["protoc", "-I" + SRC, "--python_out=" + str(d), PROTO], check=True)
    return d


def py(gen, script, data=b"", args=()):
    env = dict(os.environ, PYTHONPATH=str(gen))
    p = subprocess.run([PY, "-c", textwrap.dedent(script)] + list(args), input=data, capture_output=True, env=env,
                       timeout=120)
    assert p.returncode == 0, p.stderr.decode()
    return p.stdout


def protoc_decode(message, data):
    return subprocess.run(["protoc", "-I" + SRC, "--decode=zephrel.taskwatch." + message, PROTO], input=data,
                          capture_output=True, check=True).stdout


def test_pods_from_python_byte_for_byte_and_in_an_envelope(gen):
    script = POD_BUILDER + textwrap.dedent("""
        clean = collector(pods, 1).SerializeToString()
        dirty = collector(pods, 1, unknown_in=7).SerializeToString()
        sys.stdout.buffer.write(json.dumps({"clean": clean.hex(), "dirty": dirty.hex()}).encode())
    """)
    out = json.loads(py(gen, script, args=[PODS]))
    clean, dirty = bytes.fromhex(out["clean"]), bytes.fromhex(out["dirty"])
    assert len(dirty) == len(clean) + 3 and len(clean) > 400000
    # The unknown field is read over and not written back.
    got = run(["CollectorPod", "proto", "proto"], dirty).stdout
    assert got == clean
    assert run(["CollectorPod", "proto", "check"], dirty).stdout == b"ok\n"

    env = run(["CollectorPod", "proto", "envelope:2"], dirty).stdout
    assert env[:20] == bytes.fromhex("03 02 29 00") + bytes(12) + bytes.fromhex("25 B5 2F FD")
    plain = subprocess.run(["zstd", "-d", "-c"], input=env[16:], capture_output=True, check=True).stdout
    assert plain == clean
    dec = protoc_decode("CollectorPod", plain)
    assert b'clusterName: "cluster-a"' in dec and b"restartCount: -3" in dec and b"groupId: -7" in dec
    assert dec.count(b"\npods {") == 100
    raw = subprocess.run(["protoc", "--decode_raw"], input=plain, capture_output=True, check=True).stdout
    assert raw.count(b"\n6 {") == 100


def test_pods_with_several_map_entries_come_back_equal(gen):
    want = py(gen, POD_BUILDER + textwrap.dedent("""
        sys.stdout.buffer.write(collector(pods[:30], 4).SerializeToString())
    """), args=[PODS])
    got = run(["CollectorPod", "proto", "proto"], want).stdout
    assert len(got) == len(want)
    text = run(["CollectorPod", "proto", "text"], want).stdout
    js = run(["CollectorPod", "proto", "json"], want).stdout
    out = py(gen, """
        import json, sys
        from google.protobuf import json_format, text_format
        from proto.process import agent_pb2 as pb
        d = json.load(sys.stdin)
        want = pb.CollectorPod.FromString(bytes.fromhex(d["want"]))
        got = pb.CollectorPod.FromString(bytes.fromhex(d["got"]))
        t = text_format.Parse(d["text"], pb.CollectorPod())
        j = json_format.Parse(d["json"], pb.CollectorPod())
        print(got == want, t == want, j == want, len(want.pods[0].resourceRequirements[0].limits))
    """, json.dumps({"want": want.hex(), "got": got.hex(), "text": text.decode(), "json": js.decode()}).encode())
    assert out.split() == [b"True", b"True", b"True", b"4"]
    # The JSON keys are the schema names.
    pod = json.loads(js)["pods"][0]
    assert pod["IP"] and pod["QOSClass"] == "Burstable" and pod["containerStatuses"][0]["containerID"]
    assert list(pod).index("initContainerStatuses") == list(pod).index("containerStatuses") + 1


def test_random_messages_of_every_type_against_python(gen):
    """Random messages of every type, written by Python: ours decodes each,
    its Size is its encoding's length, its encoding decodes to an equal
    message, and Python reads that encoding as what it wrote."""
    names = [c for c, _ in COLLECTORS] + ITEMS
    written = json.loads(py(gen, FILLER + textwrap.dedent("""
        import json, sys
        from proto.process import agent_pb2 as pb
        out = []
        for n, name in enumerate(%r):
            for seed in range(3):
                m = getattr(pb, name)()
                fill(m, random.Random(n * 10 + seed))
                out.append([name, m.SerializeToString().hex(), (m.SerializeToString() + UNKNOWN).hex()])
        sys.stdout.write(json.dumps(out))
    """ % names)))
    ours = []
    for name, clean, dirty in written:
        dirty_b = bytes.fromhex(dirty)
        assert run([name, "proto", "check"], dirty_b).stdout == b"ok\n", name
        got = run([name, "proto", "proto"], dirty_b).stdout
        assert len(got) == len(bytes.fromhex(clean)), name
        subprocess.run(["protoc", "--decode_raw"], input=got, capture_output=True, check=True)
        js = run([name, "proto", "json"], dirty_b).stdout
        json.loads(js)
        ours.append([name, clean, got.hex(), js.decode()])
    out = py(gen, """
        import json, sys
        from google.protobuf import json_format
        from proto.process import agent_pb2 as pb
        bad = []
        for name, clean, got, js in json.load(sys.stdin):
            want = getattr(pb, name).FromString(bytes.fromhex(clean))
            if getattr(pb, name).FromString(bytes.fromhex(got)) != want:
                bad.append(name + " proto")
            if json_format.Parse(js, getattr(pb, name)()) != want:
                bad.append(name + " json")
        print(json.dumps(bad))
    """, json.dumps(ours).encode())
    assert json.loads(out) == []


@pytest.mark.parametrize("message,number", COLLECTORS)
def test_empty_collector_message_envelope(message, number):
    env = run([message, "proto", "envelope:0"], b"").stdout
    assert len(env) == 16 and env[2] == number and env[:2] == b"\x03\x00"


def test_map_entries_read_by_number_inside_their_bounds():
    js = json.loads(run(["ResourceRequirements", "proto", "json"], bytes.fromhex("0A 00 1A 01 61")).stdout)
    assert js["limits"] == {"": "0"} and js["name"] == "a"
    p = run(["ResourceRequirements", "proto", "json"], bytes.fromhex("0A 02 0A 03 1A 01 61"), expect_ok=False)
    assert p.returncode == 1 and p.stderr.decode().strip() == "unexpected EOF" and p.stdout == b""


def test_errors_and_json_keys():
    p = run(["CollectorPod", "proto", "json"], bytes.fromhex("22 00"), expect_ok=False)
    assert p.returncode == 1 and p.stderr.decode().strip() == "proto: wrong wireType = 2 for field GroupId"
    rs = bytes.fromhex("0A 02 63 31 18 01 20 02 32 01 61")
    js = json.loads(run(["CollectorReplicaSet", "proto", "json"], rs).stdout)
    assert list(js) == ["clusterName", "clusterId", "groupId", "groupSize", "replicaSets", "tags"]
    assert js["groupId"] == 1 and js["tags"] == ["a"]
    assert run(["CollectorReplicaSet", "proto", "proto"], rs).stdout == rs
    assert b"groupSize: 2" in protoc_decode("CollectorReplicaSet", rs)
    m = json.loads(run(["CollectorManifest", "proto", "json"], b"").stdout)
    assert list(m) == ["clusterName", "clusterId", "groupId", "groupSize", "manifests"]
