#!/usr/bin/python3
"""The helpers of bench/snmp_traps_peer.sh.

  snmp_traps_peer.py build <file> <count>
      writes <count> SNMPv2c traps ("public") of about 200 bytes with six
      variables, the sequence number 1..count as ifIndex.2 (the third
      variable), as length-prefixed datagrams.
  snmp_traps_peer.py send <file> <port> <rate>
      sends them to 127.0.0.1:<port> at <rate> per second (in 1 ms slices)
      and prints the seconds it took.
  snmp_traps_peer.py agent-count <receiver-port> <count> <idle-seconds>
      waits until the test receiver holds <count> distinct traps in the logs
      posted to "/api/v2/logs", or nothing new came for <idle-seconds>;
      prints "distinct duplicates".
  snmp_traps_peer.py file-count <file> <count> <idle-seconds>
      the same over snmptrapd's log file, one trap a line.
"""

import json
import re
import socket
import struct
import sys
import time
import urllib.request


def tlv(tag, content):
    n = len(content)
    if n < 0x80:
        length = bytes([n])
    elif n < 0x100:
        length = bytes([0x81, n])
    else:
        length = bytes([0x82, n >> 8, n & 0xFF])
    return bytes([tag]) + length + content


def oid(text):
    arcs = [int(x) for x in text.strip(".").split(".")]
    out = bytearray()

    def sub(v):
        b = [v & 0x7F]
        v >>= 7
        while v:
            b.insert(0, 0x80 | (v & 0x7F))
            v >>= 7
        out.extend(b)

    sub(arcs[0] * 40 + arcs[1])
    for a in arcs[2:]:
        sub(a)
    return bytes(out)


def integer(v):
    return v.to_bytes((v.bit_length() + 8) // 8 or 1, "big", signed=True)


def var(name, tag, content):
    return tlv(0x30, tlv(0x06, oid(name)) + tlv(tag, content))


def trap(seq):
    variables = (var("1.3.6.1.2.1.1.3.0", 0x43, integer(123456 + seq)) +
                 var("1.3.6.1.6.3.1.1.4.1.0", 0x06, oid("1.3.6.1.6.3.1.1.5.3")) +
                 var("1.3.6.1.2.1.2.2.1.1.2", 0x02, integer(seq)) +
                 var("1.3.6.1.2.1.2.2.1.2.2", 0x04, b"GigabitEthernet0/2 uplink to core-sw1") +
                 var("1.3.6.1.2.1.31.1.1.1.1.2", 0x04, b"Gi0/2 port-channel member") +
                 var("1.3.6.1.2.1.2.2.1.8.2", 0x02, integer(2)))
    pdu = tlv(0x02, integer(seq)) + tlv(0x02, b"\0") + tlv(0x02, b"\0") + tlv(0x30, variables)
    return tlv(0x30, tlv(0x02, b"\x01") + tlv(0x04, b"public") + tlv(0xA7, pdu))


def build(path, count):
    with open(path, "wb") as f:
        for seq in range(1, count + 1):
            d = trap(seq)
            f.write(struct.pack("<H", len(d)) + d)


def load(path):
    data = open(path, "rb").read()
    out, i = [], 0
    while i < len(data):
        (n,) = struct.unpack_from("<H", data, i)
        out.append(data[i + 2:i + 2 + n])
        i += 2 + n
    return out


def send(path, port, rate):
    datagrams = load(path)
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.connect(("127.0.0.1", port))
    per_slice = max(1, rate // 1000)
    start = time.monotonic()
    for i in range(0, len(datagrams), per_slice):
        due = start + (i / rate)
        now = time.monotonic()
        if due > now:
            time.sleep(due - now)
        for d in datagrams[i:i + per_slice]:
            try:
                s.send(d)
            except ConnectionRefusedError:  # an ICMP answer to an earlier datagram
                s.send(d)
    print(f"{time.monotonic() - start:.2f}")


SEQ_JSON = re.compile(r'"1\.3\.6\.1\.2\.1\.2\.2\.1\.1\.2","type":"integer","value":(\d+)')
# Without MIBs snmptrapd writes the OIDs as "iso.3.6...".
SEQ_LINE = re.compile(r"(?:iso|1)\.3\.6\.1\.2\.1\.2\.2\.1\.1\.2 = INTEGER: (\d+)")


def wait_count(fetch, count, idle):
    seen, dupes = set(), 0
    last_new = time.monotonic()
    while len(seen) < count and time.monotonic() - last_new < idle:
        new = fetch()
        for seq in new:
            if seq in seen:
                dupes += 1
            seen.add(seq)
        if new:
            last_new = time.monotonic()
        else:
            time.sleep(0.05)
    print(len(seen), dupes)


def agent_count(rx_port, count, idle):
    since = [0]

    def fetch():
        url = f"http://127.0.0.1:{rx_port}/_receiver/requests?path=/api/v2/logs&since={since[0]}&limit=50"
        with urllib.request.urlopen(url, timeout=30) as resp:
            doc = json.load(resp)
        # "next" is the receiver's next index: with a limit, go on after the
        # last request returned.
        since[0] = doc["requests"][-1]["index"] + 1 if doc["requests"] else doc["next"]
        out = []
        for r in doc["requests"]:
            for m in r.get("body_json") or []:
                out.extend(int(x) for x in SEQ_JSON.findall(m.get("message", "")))
        return out

    wait_count(fetch, count, idle)


def file_count(path, count, idle):
    f = open(path, "r", errors="replace")
    pending = [""]

    def fetch():
        chunk = f.read()
        if not chunk:
            return []
        text = pending[0] + chunk
        lines = text.split("\n")
        pending[0] = lines.pop()
        return [int(x) for line in lines for x in SEQ_LINE.findall(line)]

    wait_count(fetch, count, idle)


if __name__ == "__main__":
    cmd, args = sys.argv[1], sys.argv[2:]
    if cmd == "build":
        build(args[0], int(args[1]))
    elif cmd == "send":
        send(args[0], int(args[1]), int(args[2]))
    elif cmd == "agent-count":
        agent_count(int(args[0]), int(args[1]), float(args[2]))
    elif cmd == "file-count":
        file_count(args[0], int(args[1]), float(args[2]))
    else:
        sys.exit(f"unknown command {cmd}")
