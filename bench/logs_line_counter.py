#!/usr/bin/env python3
"""A loopback TCP line counter for bench/logs_peers.sh.

Accepts any number of connections on 127.0.0.1 and counts the lines that
carry a sequence marker ("seq=<n> "), each sequence number once: it keeps
the count of distinct numbers, of lines seen again and of other lines. On
every change (at most ten times a second) it rewrites the state file with
one line "<distinct> <duplicates> <others> <bytes>".

    logs_line_counter.py --port-file P --state-file S --max-seq 600000
"""

import argparse
import os
import selectors
import socket
import sys
import time

MARK = b"seq="


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--port", type=int, default=0)
    ap.add_argument("--port-file", required=True)
    ap.add_argument("--state-file", required=True)
    ap.add_argument("--max-seq", type=int, required=True)
    args = ap.parse_args()

    seen = bytearray(args.max_seq + 1)
    distinct = dupes = others = total_bytes = 0

    srv = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    srv.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    srv.bind(("127.0.0.1", args.port))
    srv.listen(16)
    srv.setblocking(False)
    sel = selectors.DefaultSelector()
    sel.register(srv, selectors.EVENT_READ, None)

    def write_state():
        tmp = args.state_file + ".tmp"
        with open(tmp, "w") as f:
            f.write(f"{distinct} {dupes} {others} {total_bytes}\n")
        os.replace(tmp, args.state_file)

    write_state()
    tmp = args.port_file + ".tmp"
    with open(tmp, "w") as f:
        f.write(f"{srv.getsockname()[1]}\n")
    os.replace(tmp, args.port_file)

    pending = {}  # connection -> bytes of its unfinished line
    dirty = False
    last_write = 0.0
    while True:
        for key, _ in sel.select(timeout=0.1):
            if key.data is None:
                try:
                    conn, _ = srv.accept()
                except BlockingIOError:
                    continue
                conn.setblocking(False)
                sel.register(conn, selectors.EVENT_READ, True)
                pending[conn] = b""
                continue
            conn = key.fileobj
            try:
                data = conn.recv(1 << 20)
            except (BlockingIOError, InterruptedError):
                continue
            except OSError:
                data = b""
            if not data:
                sel.unregister(conn)
                conn.close()
                pending.pop(conn, None)
                continue
            total_bytes += len(data)
            buf = pending[conn] + data
            lines = buf.split(b"\n")
            pending[conn] = lines.pop()
            for line in lines:
                at = line.find(MARK)
                if at < 0:
                    others += 1
                    if others <= 3:  # a sample, for whoever looks at its output
                        sys.stderr.write(f"other line: {line[:200]!r}\n")
                        sys.stderr.flush()
                    continue
                end = line.find(b" ", at)
                try:
                    n = int(line[at + len(MARK):end if end >= 0 else len(line)])
                except ValueError:
                    others += 1
                    continue
                if 0 <= n <= args.max_seq and not seen[n]:
                    seen[n] = 1
                    distinct += 1
                else:
                    dupes += 1
            dirty = True
        now = time.monotonic()
        if dirty and now - last_write >= 0.1:
            write_state()
            dirty = False
            last_write = now


if __name__ == "__main__":
    main()
