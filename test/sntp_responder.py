#!/usr/bin/env python3
"""A small SNTP server on loopback for the NTP tests.

It answers each request with a clock that is --offset seconds ahead of the
local one, or misbehaves as --mode says:

  normal       a proper server answer
  silent       never answers
  short        an answer of 47 bytes
  client-mode  an answer in mode 3
  bad-origin   an answer whose origin timestamp is not the request's
  spoof        a proper-looking answer (offset +1000 s), sent from another
               port than the one asked; the real port stays silent
  spoof-first  the spoofed answer, then the proper one
  kiss         stratum 0 with the kiss code "RATE"
  stratum16    stratum 16
  leap3        leap indicator 3 (not synchronised)
  old-ref      a reference time 2^17 + 10 s before the transmit time
  far-root     a root dispersion of 17 s

The bound port is written to --port-file once it is listening.
"""
import argparse
import os
import socket
import struct
import time

NTP_EPOCH = 2208988800


def ntp_ts(t):
    secs = int(t) + NTP_EPOCH
    frac = int((t - int(t)) * (1 << 32)) & 0xFFFFFFFF
    return ((secs & 0xFFFFFFFF) << 32) | frac


def answer(request, offset, mode):
    version = (request[0] >> 3) & 7
    origin = request[40:48]
    now = time.time() + offset
    leap, stratum, ref_id = 0, 2, b"LOCL"
    ref = now - 10
    root_delay, root_disp = 0, 0x100  # 1/256 s
    pkt_mode = 4
    if mode == "kiss":
        stratum, ref_id = 0, b"RATE"
    elif mode == "stratum16":
        stratum = 16
    elif mode == "leap3":
        leap = 3
    elif mode == "old-ref":
        ref = now - (1 << 17) - 10
    elif mode == "far-root":
        root_disp = 17 << 16
    elif mode == "client-mode":
        pkt_mode = 3
    if mode == "bad-origin":
        origin = struct.pack("!Q", (struct.unpack("!Q", origin)[0] ^ 0xFFFF) or 1)
    head = struct.pack("!BBbbII4s", (leap << 6) | (version << 3) | pkt_mode, stratum, 6, -20, root_delay,
                       root_disp, ref_id)
    body = struct.pack("!Q", ntp_ts(ref)) + origin + struct.pack("!QQ", ntp_ts(now), ntp_ts(now))
    pkt = head + body
    if mode == "short":
        pkt = pkt[:47]
    return pkt


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--port", type=int, default=0)
    ap.add_argument("--offset", type=float, default=0.0)
    ap.add_argument("--mode", default="normal")
    ap.add_argument("--port-file", required=True)
    args = ap.parse_args()

    sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    sock.bind(("127.0.0.1", args.port))
    spoofer = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    spoofer.bind(("127.0.0.1", 0))
    tmp = args.port_file + ".tmp"
    with open(tmp, "w") as f:
        f.write(str(sock.getsockname()[1]))
    os.replace(tmp, args.port_file)

    while True:
        request, peer = sock.recvfrom(512)
        if len(request) < 48 or args.mode == "silent":
            continue
        if args.mode in ("spoof", "spoof-first"):
            spoofer.sendto(answer(request, 1000.0, "normal"), peer)
            if args.mode == "spoof":
                continue
            time.sleep(0.05)
            sock.sendto(answer(request, args.offset, "normal"), peer)
            continue
        sock.sendto(answer(request, args.offset, args.mode), peer)


if __name__ == "__main__":
    main()
