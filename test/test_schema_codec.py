"""The generated message classes against other implementations of the same
schema files: python3-protobuf (its C++ backend) writes the messages and
reads our text and JSON forms, protoc decodes our bytes and gives the
reference descriptors, zstd reads our legacy frames. The driver is
kelvane-schema-codec (stdin to stdout).

The taskwatch and process schemas share their full names, so each is
loaded by python3-protobuf in a process of its own."""

import gzip
import json
import os
import subprocess
import sys
import textwrap

import pytest

BIN = os.environ.get("KELVANE_BIN", os.path.join(os.path.dirname(__file__), "..", "build", "bin"))
SRC = os.environ.get("KELVANE_SOURCE", os.path.join(os.path.dirname(__file__), ".."))
DRIVER = os.path.join(BIN, "kelvane-schema-codec")
PY = "/usr/bin/python3"

SCHEMAS = {
    # schema: (include roots, files, the file with the message)
    "taskwatch": ([os.path.join(SRC, "proto", "taskwatch"), os.path.join(SRC, "proto", "trace")],
                  ["agent.proto", "relaypack.proto", "zrsketch.proto"], "agent.proto"),
    "process": ([SRC], ["proto/process/agent.proto"], "proto/process/agent.proto"),
    "metrics": ([SRC], ["proto/metrics/relaypack.proto"], "proto/metrics/relaypack.proto"),
}

# Fills every field of a message from its descriptor: signed numbers
# negative, one element per list, one entry per map, nested messages to a
# depth limit, no -0.0 (libprotobuf writes it, the schema rules do not).
FILLER = textwrap.dedent("""
    import sys
    from google.protobuf import descriptor as D

    def fill(m, seed, depth):
        for f in m.DESCRIPTOR.fields:
            if f.containing_oneof is not None and f.containing_oneof.fields[0] is not f:
                continue
            v = scalar(f, seed)
            if f.message_type is not None and f.message_type.GetOptions().map_entry:
                kf, vf = f.message_type.fields_by_name["key"], f.message_type.fields_by_name["value"]
                k = scalar(kf, seed)
                if vf.message_type is not None:
                    if depth > 0:
                        fill(getattr(m, f.name)[k], seed + 1, depth - 1)
                else:
                    getattr(m, f.name)[k] = scalar(vf, seed)
            elif f.type == D.FieldDescriptor.TYPE_MESSAGE:
                if depth <= 0:
                    continue
                if f.label == D.FieldDescriptor.LABEL_REPEATED:
                    fill(getattr(m, f.name).add(), seed + 1, depth - 1)
                else:
                    fill(getattr(m, f.name), seed + 1, depth - 1)
            elif f.label == D.FieldDescriptor.LABEL_REPEATED:
                getattr(m, f.name).extend([v, scalar(f, seed + 7)])
            else:
                setattr(m, f.name, v)

    def scalar(f, seed):
        T = D.FieldDescriptor
        t = f.type
        if t in (T.TYPE_INT32, T.TYPE_SINT32, T.TYPE_SFIXED32):
            return -(seed % 1000) - 1
        if t in (T.TYPE_INT64, T.TYPE_SINT64, T.TYPE_SFIXED64):
            return -(seed * 1000003) - 1
        if t in (T.TYPE_UINT32, T.TYPE_FIXED32):
            return 4000000000 - seed
        if t in (T.TYPE_UINT64, T.TYPE_FIXED64):
            return 18000000000000000000 - seed
        if t == T.TYPE_BOOL:
            return True
        if t == T.TYPE_FLOAT:
            return -1.5 - (seed % 64)
        if t == T.TYPE_DOUBLE:
            return 2.25 + seed / 8
        if t == T.TYPE_ENUM:
            vals = f.enum_type.values
            return vals[seed % len(vals)].number or vals[-1].number
        if t == T.TYPE_STRING:
            return "s%d-\\u00e9\\n\\"" % seed
        if t == T.TYPE_BYTES:
            return bytes([seed % 256, 0, 255, 10])
        return None
""")


def run(args, data=b"", expect_ok=True):
    p = subprocess.run([DRIVER] + args, input=data, capture_output=True, timeout=60)
    if expect_ok:
        assert p.returncode == 0, p.stderr.decode()
    return p


@pytest.fixture(scope="module")
def gen(tmp_path_factory):
    """python3-protobuf modules of each schema, in a directory of its own."""
    dirs = {}
    for schema, (roots, files, _) in SCHEMAS.items():
        d = tmp_path_factory.mktemp(schema)
        subprocess.run(["protoc"] + ["-I" + r for r in roots] + ["--python_out=" + str(d)] + files, check=True)
        dirs[schema] = d
    return dirs


def py(gen, schema, script, data=b""):
    """Runs a script with the schema's modules importable; its stdout."""
    env = dict(os.environ, PYTHONPATH=str(gen[schema]))
    p = subprocess.run([PY, "-c", FILLER + textwrap.dedent(script)], input=data, capture_output=True, env=env,
                       timeout=120)
    assert p.returncode == 0, p.stderr.decode()
    return p.stdout


def module(schema):
    f = SCHEMAS[schema][2]
    return f[:-len(".proto")].replace("/", ".") + "_pb2"


def build(gen, schema, message, script):
    return py(gen, schema, """
        import sys
        import %s as pb
        m = pb.%s()
        %s
        sys.stdout.buffer.write(m.SerializeToString())
    """ % (module(schema), message, textwrap.indent(textwrap.dedent(script), "        ").strip()))


def peer_reads(gen, schema, message, data, ours_text, ours_json):
    """python3-protobuf parses our text and JSON forms back to the message,
    and both forms list the message's fields in the order the schema file
    declares them (the record's member order)."""
    out = py(gen, schema, """
        import json, sys
        from google.protobuf import json_format, text_format
        import %s as pb
        d = json.load(sys.stdin)
        m = pb.%s()
        m.ParseFromString(bytes.fromhex(d["raw"]))
        t = text_format.Parse(d["text"], pb.%s())
        j = json_format.Parse(d["json"], pb.%s())
        print(json.dumps({"equal": [t == m, j == m], "names": [f.name for f in m.DESCRIPTOR.fields],
                          "json_names": [f.json_name for f in m.DESCRIPTOR.fields]}))
    """ % (module(schema), message, message, message),
             json.dumps({"raw": data.hex(), "text": ours_text.decode(), "json": ours_json.decode()}).encode())
    got = json.loads(out)
    assert got["equal"] == [True, True]
    # Only the fields present show in the text form, every field (the set
    # case of a oneof) in the JSON form; either way in declaration order.
    names = text_names(ours_text.decode().rstrip("\n"))
    assert names == [n for n in got["names"] if n in names]
    keys = [k for k, _ in json.loads(ours_json, object_pairs_hook=lambda kv: kv)]
    assert keys == [n for n in got["json_names"] if n in keys]


PROC_500 = """
    for i in range(500):
        fill(m.processes.add(), i, 3)
    m.hostName = "host-a"
    m.groupId = -3
    m.groupSize = 2
    fill(m.kubernetes, 1, 3)
    fill(m.ecs, 2, 3)
    fill(m.info, 3, 3)
"""


def test_taskwatch_collector_proc_round_trip_and_envelope(gen):
    want = build(gen, "taskwatch", "CollectorProc", PROC_500)
    assert len(want) > 131072  # several blocks in the legacy frame
    # An unknown field 99 (varint) is skipped and not written back.
    got = run(["taskwatch", "CollectorProc", "proto", "proto"], want + b"\x98\x06\x05").stdout
    assert got == want

    env = run(["taskwatch", "CollectorProc", "proto", "envelope:2", "--timestamp", "1700000000000"], want).stdout
    assert env[:20] == bytes.fromhex("03 02 0C 00 00 00 00 00 00 00 01 8B CF E5 68 00 25 B5 2F FD")
    plain = subprocess.run(["zstd", "-d", "-c"], input=env[16:], capture_output=True, check=True).stdout
    assert plain == want
    roots, _, f = SCHEMAS["taskwatch"]
    dec = subprocess.run(["protoc"] + ["-I" + r for r in roots] + ["--decode=zephrel.taskwatch.CollectorProc", f],
                         input=plain, capture_output=True, check=True).stdout
    assert b'hostName: "host-a"' in dec

    text = run(["taskwatch", "CollectorProc", "proto", "text"], want).stdout
    js = run(["taskwatch", "CollectorProc", "proto", "json"], want).stdout
    json.loads(js)
    peer_reads(gen, "taskwatch", "CollectorProc", want, text, js)


def test_taskwatch_oneofs_and_maps_against_the_peer(gen):
    for message, script in [
        ("CollectorCommands", """
            for i in range(3):
                fill(m.commands.add().updateProcess, i, 2)
            fill(m.commands.add().deleteContainer, 9, 2)
            m.commands.add()
        """),
        ("CollectorConnections", """
            c = m.connections.add()
            fill(c, 1, 2)
            mt = c.metrics.add()
            mt.name = "http_requests_per_second"
            mt.tags["code"] = "2xx"
            mt.value.number = 0
            h = c.metrics.add()
            h.value.histogram.positiveValues.contiguousBinCounts.extend([1, 2])
            h.value.histogram.positiveValues.contiguousBinIndexOffset = -3
            h.value.histogram.positiveValues.binCounts[-1] = 1
        """),
    ]:
        want = build(gen, "taskwatch", message, script)
        assert run(["taskwatch", message, "proto", "proto"], want).stdout == want
        text = run(["taskwatch", message, "proto", "text"], want).stdout
        js = run(["taskwatch", message, "proto", "json"], want).stdout
        peer_reads(gen, "taskwatch", message, want, text, js)


def test_process_collector_connections_byte_for_byte(gen):
    want = build(gen, "process", "CollectorConnections", """
        fill(m, 5, 3)
        for i in range(20):
            fill(m.connections.add(), i, 2)
    """)
    assert run(["process", "CollectorConnections", "proto", "proto"], want).stdout == want
    env2 = run(["process", "CollectorConnections", "proto", "envelope:2"], want).stdout
    assert env2[:16] == bytes.fromhex("03 02 16 00") + bytes(12)
    assert env2[16:20] == bytes.fromhex("25 B5 2F FD")
    assert subprocess.run(["zstd", "-d", "-c"], input=env2[16:], capture_output=True, check=True).stdout == want
    env4 = run(["process", "CollectorConnections", "proto", "envelope:4"], want).stdout
    assert env4[:4] == bytes.fromhex("03 04 16 00")
    assert env4[16:20] == bytes.fromhex("28 B5 2F FD")
    assert subprocess.run(["zstd", "-d", "-c"], input=env4[16:], capture_output=True, check=True).stdout == want
    text = run(["process", "CollectorConnections", "proto", "text"], want).stdout
    js = run(["process", "CollectorConnections", "proto", "json"], want).stdout
    peer_reads(gen, "process", "CollectorConnections", want, text, js)


# The members of each record in their order, which the text and JSON forms
# follow; the encoding writes fields by number.
RECORD_ORDER = {
    "CollectorProc": ["hostName", "networkId", "processes", "host", "info", "groupId", "groupSize", "containers",
                      "containerHostType"],
    "Process": ["key", "pid", "nsPid", "host", "command", "user", "memory", "cpu", "createTime", "container",
                "openFdCount", "state", "ioStat", "containerId", "containerKey", "voluntaryCtxSwitches",
                "involuntaryCtxSwitches", "byteKey", "containerByteKey", "networks"],
    "ProcessStat": ["pid", "createTime", "memory", "cpu", "nice", "threads", "openFdCount", "key", "containerId",
                    "containerState", "processState", "ioStat", "networks", "containerHealth", "containerRbps",
                    "containerWbps", "containerKey", "containerNetRcvdPs", "containerNetSentPs",
                    "containerNetRcvdBps", "containerNetSentBps", "voluntaryCtxSwitches", "involuntaryCtxSwitches",
                    "byteKey", "containerByteKey"],
    "CollectorContainer": ["hostName", "networkId", "info", "containers", "groupId", "groupSize", "host",
                           "containerHostType"],
    "Connection": ["pid", "laddr", "raddr", "family", "type", "pidCreateTime", "isLocalPortEphemeral",
                   "lastBytesSent", "lastBytesReceived", "lastRetransmits", "direction", "lastPacketsSent",
                   "lastPacketsReceived", "netNS", "remoteNetworkId", "ipTranslation", "rtt", "rttVar", "intraHost",
                   "dnsSuccessfulResponses", "dnsFailedResponses", "dnsTimeouts", "dnsSuccessLatencySum",
                   "dnsFailureLatencySum", "dnsCountByRcode", "lastTcpEstablished", "lastTcpClosed",
                   "dnsStatsByDomain", "dnsStatsByDomainByQueryType", "dnsStatsByDomainOffsetByQueryType",
                   "routeIdx", "routeTargetIdx", "httpAggregations"],
    "HTTPStats": ["path", "method", "statsByResponseStatus"],
    # Field-number order.
    "CollectorContainerRealTime": ["hostName", "stats", "numCpus", "totalMemory", "hostId", "groupId", "groupSize",
                                   "containerHostType"],
    "Addr": ["ip", "port", "containerId", "hostId"],
}


def text_names(text):
    """The field names at the top level of a compact text form, in order,
    a repeated field named once per run."""
    names, i, depth = [], 0, 0
    while i < len(text):
        c = text[i]
        if c == '"':
            i += 1
            while text[i] != '"':
                i += 2 if text[i] == "\\" else 1
        elif c == "<":
            depth += 1
        elif c == ">":
            depth -= 1
        elif depth == 0 and (c.isalpha() or c == "_") and (i == 0 or text[i - 1] == " "):
            j = text.index(":", i)
            if not names or names[-1] != text[i:j]:
                names.append(text[i:j])
            i = j
        i += 1
    return names


@pytest.mark.parametrize("message", sorted(RECORD_ORDER))
def test_process_forms_list_the_members_in_record_order(gen, message):
    want = build(gen, "process", message, "fill(m, 3, 2)")
    assert run(["process", message, "proto", "proto"], want).stdout == want
    roots, _, f = SCHEMAS["process"]

    def decode(data):
        return subprocess.run(["protoc"] + ["-I" + r for r in roots] + ["--decode=zephrel.taskwatch." + message, f],
                              input=data, capture_output=True, check=True).stdout
    ours = run(["process", message, "proto", "proto"], want).stdout
    assert decode(ours) == decode(want)
    text = run(["process", message, "proto", "text"], want).stdout
    js = run(["process", message, "proto", "json"], want).stdout
    assert text_names(text.decode().rstrip("\n")) == RECORD_ORDER[message]
    assert [k for k, _ in json.loads(js, object_pairs_hook=lambda kv: kv)] == RECORD_ORDER[message]
    peer_reads(gen, "process", message, want, text, js)


def test_process_empty_body_is_framed_and_taskwatch_refuses_it():
    env = run(["process", "CollectorPod", "proto", "envelope:2"], b"").stdout
    assert env == bytes.fromhex("03 02 29 00") + bytes(12) + bytes.fromhex("25 B5 2F FD 06 C0 00 00")
    assert subprocess.run(["zstd", "-d", "-c"], input=env[16:], capture_output=True, check=True).stdout == b""
    p = run(["taskwatch", "CollectorProc", "proto", "envelope:2"], b"", expect_ok=False)
    assert p.returncode == 1 and p.stderr.decode().strip() == "Bytes slice is empty"


def test_metrics_schema_round_trip(gen):
    want = build(gen, "metrics", "MetricPayload", """
        for i in range(5):
            fill(m.series.add(), i, 3)
    """)
    assert run(["metrics", "MetricPayload", "proto", "proto"], want).stdout == want


@pytest.mark.parametrize("schema,file", [
    ("taskwatch", "agent.proto"), ("taskwatch", "relaypack.proto"), ("taskwatch", "zrsketch.proto"),
    ("process", "proto/process/agent.proto"), ("metrics", "proto/metrics/relaypack.proto")])
def test_descriptor_equals_protocs(schema, file, tmp_path):
    roots, _, _ = SCHEMAS[schema]
    out = tmp_path / "set.pb"
    subprocess.run(["protoc"] + ["-I" + r for r in roots] + ["--descriptor_set_out=" + str(out), file], check=True)
    ours = gzip.decompress(run(["descriptor", schema, file]).stdout)
    # The set holds one file: tag 0x0A, its length, then the file itself.
    data = out.read_bytes()
    assert data[0] == 0x0A
    n, i, shift = 0, 1, 0
    while True:
        b = data[i]
        n |= (b & 0x7F) << shift
        i += 1
        shift += 7
        if b < 0x80:
            break
    assert data[i:i + n] == ours


def test_errors_go_to_stderr():
    p = run(["taskwatch", "CollectorProc", "proto", "proto"], b"\x0c", expect_ok=False)
    assert p.returncode == 1
    assert p.stderr.decode().strip() == "proto: CollectorProc: wiretype end group for non-group"
    assert p.stdout == b""
    p = run(["process", "Command", "proto", "proto"], b"\x00", expect_ok=False)
    assert p.stderr.decode().strip() == "proto: Command: illegal tag 0 (wire type 0)"
    p = run(["taskwatch", "CollectorStatus", "proto", "envelope:0"], b"", expect_ok=False)
    assert p.stderr.decode().strip() == "unknown message body type: zephrel.taskwatch.CollectorStatus"
    p = run(["process", "NoSuchMessage", "proto", "proto"], b"", expect_ok=False)
    assert p.returncode == 1
