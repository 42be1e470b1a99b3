#!/usr/bin/python3
"""Statsd flood: the real agent under hostile loopback UDP traffic, bounded in
time, with a canary gauge sent once a second all along.

    bench/statsd_flood.py [build-dir]            (default: build)

Phases (each bounded by its own duration):
  1. garbage   random bytes; 8,000 "|", ":" or line feeds; 4,000 empty tags;
               2,500-line datagrams; messages with a second, empty tags
               field; 8 KiB names (GARBAGE_SECONDS, default 60)
  2. contexts  datagrams of 50 new counter contexts each (CONTEXT_SECONDS,
               default 40)
  3. recovery  nothing but the canary, for two context expiry periods and a
               flush (EXPIRY_SECONDS, default 20, is used for both
               zepstatsd_context_expiry_seconds and zepstatsd_expiry_seconds)

The agent runs `agent run` with its console log on (captured in a file) and
sends to a small receiver in this script, which keeps only the canary's
points. Reported: peak RSS of each phase, RSS at the end of the recovery,
datagrams sent, the kernel's drops on the agent's socket, the statsd
counters of the expvar page ("zepstatsd" and "aggregator"), the number and
size of the log lines at warning level and above, and the canary's buckets
against those its sends covered.

The targets are printed as "holds" or "MISSED" (exit status 1 if one is
missed): peak RSS under 300 MB, RSS under 60 MB two expiry periods after the
flood and at most twice the RSS before it (the memory of the expired
contexts is given back), at most a few hundred (300) error and warning
lines, every canary bucket delivered.

Environment: GARBAGE_SECONDS (60), CONTEXT_SECONDS (40), GARBAGE_RATE and
CONTEXT_RATE (datagrams per second of all senders: 20000 and 6650, the
rates of the flood this reproduces; 0 sends as fast as the senders can),
EXPIRY_SECONDS (20), SENDERS (2 processes), AGENT_CPUS (unset: the agent
may use every processor; "0,1" pins it with taskset). For diagnosis:
DUMP_SMAPS (the largest resident mappings), DUMP_MALLOC (the heap's
statistics, then a trim of every arena), DUMP_CMD (a command run with the
agent's pid appended, at the end of the recovery, before the dumps).
"""

import gzip
import json
import multiprocessing
import os
import random
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
import urllib.request
import zlib
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
BUILD = Path(sys.argv[1]) if len(sys.argv) > 1 else ROOT / "build"
if not BUILD.is_absolute():
    BUILD = Path.cwd() / BUILD
AGENT = BUILD / "bin" / "agent"

GARBAGE_SECONDS = float(os.environ.get("GARBAGE_SECONDS", 60))
CONTEXT_SECONDS = float(os.environ.get("CONTEXT_SECONDS", 40))
# Datagrams per second of all senders together (0: as fast as they can).
GARBAGE_RATE = float(os.environ.get("GARBAGE_RATE", 20000))
CONTEXT_RATE = float(os.environ.get("CONTEXT_RATE", 6650))
EXPIRY_SECONDS = int(os.environ.get("EXPIRY_SECONDS", 20))
SENDERS = int(os.environ.get("SENDERS", 2))
AGENT_CPUS = os.environ.get("AGENT_CPUS", "")

PEAK_RSS_MB = 300
IDLE_RSS_MB = 60
# After the flood, at most this many times the RSS before it.
RECOVERY_RATIO = 2.0
MAX_LOG_LINES = 300
CANARY = "flood.canary"


def free_port(kind=socket.SOCK_STREAM):
    with socket.socket(socket.AF_INET, kind) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def poll(fn, timeout, what):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if fn():
            return
        time.sleep(0.1)
    raise SystemExit(f"timed out waiting for {what}")


# ---- The receiver: keeps the canary's points only ---------------------------

class Canary:
    def __init__(self):
        self.lock = threading.Lock()
        self.points = set()
        self.requests = 0

    def add(self, body):
        try:
            doc = json.loads(body)
        except ValueError:
            return
        series = doc.get("series", []) if isinstance(doc, dict) else []
        with self.lock:
            self.requests += 1
            for s in series:
                if isinstance(s, dict) and s.get("metric") == CANARY:
                    for p in s.get("points", []):
                        self.points.add(int(p[0]))


def decode(body, coding):
    coding = (coding or "").strip().lower()
    if coding in ("deflate",):
        try:
            return zlib.decompress(body)
        except zlib.error:
            return zlib.decompress(body, -15)
    if coding in ("gzip", "x-gzip"):
        return gzip.decompress(body)
    if coding == "zstd":
        return subprocess.run(["zstd", "-dc"], input=body, capture_output=True, check=True).stdout
    return body


def start_receiver(canary):
    class Handler(BaseHTTPRequestHandler):
        protocol_version = "HTTP/1.1"

        def do_POST(self):
            n = int(self.headers.get("Content-Length", 0))
            body = self.rfile.read(n)
            if "series" in self.path:
                try:
                    canary.add(decode(body, self.headers.get("Content-Encoding")))
                except Exception:  # noqa: BLE001 - a bad body only loses its points
                    pass
            out = b"{}"
            self.send_response(200)
            self.send_header("Content-Type", "application/json")
            self.send_header("Content-Length", str(len(out)))
            self.end_headers()
            self.wfile.write(out)

        do_PUT = do_POST

        def do_GET(self):
            self.do_POST()

        def log_message(self, *args):
            pass

    srv = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    srv.daemon_threads = True
    srv.handle_error = lambda *args: None  # a connection the agent closes at stop is not news
    threading.Thread(target=srv.serve_forever, daemon=True).start()
    return srv


# ---- Senders ----------------------------------------------------------------

def garbage_payloads(seed):
    rnd = random.Random(seed)
    out = [bytes(rnd.getrandbits(8) for _ in range(n)) for n in (1, 64, 512, 1400, 8000)]
    out += [b"|" * 8000, b":" * 8000, b"\n" * 8000]
    out.append(b"g.m:1|c|#" + b"," * 4000)
    out.append(b"\n".join(b"bad line %d" % i for i in range(2500))[:60000])
    out.append(b"tb.m:1|c|#a:b\ntb.m:5|c|#a:b|#\n" * 50)
    out.append(b"x" * 8000 + b":1|c")
    out.append(b"_e{99999,1}:t|x\n_sc|\n_e{1,1}:a|b|d:zz\n" * 100)
    return out


def paced(rate, until):
    """Yields the number of datagrams to send next, keeping to `rate` per
    second (none: as fast as possible) until `until`."""
    start = time.time()
    done = 0
    while time.time() < until:
        if rate > 0:
            due = int((time.time() - start) * rate)
            if due <= done:
                time.sleep(min(0.01, max(0.0, until - time.time())))
                continue
            n = min(200, due - done)
        else:
            n = 200
        done += n
        yield n


def send_garbage(port, until, seed, counter, rate):
    payloads = garbage_payloads(seed)
    sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    sent = 0
    i = 0
    for n in paced(rate, until):
        for _ in range(n):
            try:
                sock.sendto(payloads[i % len(payloads)], ("127.0.0.1", port))
                sent += 1
            except OSError:
                pass
            i += 1
    with counter.get_lock():
        counter.value += sent


def send_contexts(port, until, seed, counter, rate):
    sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    sent = 0
    k = 0
    for n in paced(rate, until):
        for _ in range(n):
            lines = [f"flood.new.{seed}.{k + j}:1|c|#k:{(k + j) % 97}" for j in range(50)]
            k += 50
            try:
                sock.sendto("\n".join(lines).encode(), ("127.0.0.1", port))
                sent += 1
            except OSError:
                pass
    with counter.get_lock():
        counter.value += sent


def run_senders(target, port, seconds, rate):
    counter = multiprocessing.Value("q", 0)
    until = time.time() + seconds
    each = rate / SENDERS
    procs = [multiprocessing.Process(target=target, args=(port, until, k, counter, each)) for k in range(SENDERS)]
    for p in procs:
        p.start()
    for p in procs:
        p.join(seconds + 30)
    return counter.value


def canary_loop(port, stop, sent):
    sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    nxt = time.time()
    while not stop.is_set():
        sock.sendto(f"{CANARY}:1|g|#canary:yes".encode(), ("127.0.0.1", port))
        sent.append(time.time())
        nxt += 1
        stop.wait(max(0.0, nxt - time.time()))


# ---- Observation ------------------------------------------------------------

def rss_mb(pid):
    try:
        with open(f"/proc/{pid}/status") as f:
            for line in f:
                if line.startswith("VmRSS:"):
                    return int(line.split()[1]) / 1024
    except OSError:
        pass
    return 0.0


class RssWatch:
    def __init__(self, pid):
        self.pid = pid
        self.peak = {}
        self.phase = "start"
        self.stop = threading.Event()
        self.thread = threading.Thread(target=self.run, daemon=True)
        self.thread.start()

    def run(self):
        while not self.stop.wait(0.2):
            v = rss_mb(self.pid)
            self.peak[self.phase] = max(self.peak.get(self.phase, 0.0), v)


def udp_drops(port):
    hexport = f":{port:04X}"
    with open("/proc/net/udp") as f:
        for line in f.readlines()[1:]:
            cols = line.split()
            if cols[1].endswith(hexport):
                return int(cols[-1])
    return 0


def expvars(port):
    opener = urllib.request.build_opener(urllib.request.ProxyHandler({}))
    try:
        with opener.open(f"http://127.0.0.1:{port}/debug/vars", timeout=10) as r:
            return json.loads(r.read())
    except Exception as e:  # noqa: BLE001
        return {"error": str(e)}


def log_lines(path):
    lines = 0
    longest = 0
    size = 0
    with open(path, "rb") as f:
        for line in f:
            size += len(line)
            if b"| ERROR |" in line or b"| WARN |" in line:
                lines += 1
                longest = max(longest, len(line))
    return lines, longest, size


def main():
    if not AGENT.exists():
        raise SystemExit(f"missing {AGENT}: ninja -C {BUILD} agent")
    tmp = Path(tempfile.mkdtemp(prefix="statsd-flood-"))
    canary = Canary()
    srv = start_receiver(canary)
    statsd_port = free_port(socket.SOCK_DGRAM)
    expvar_port = free_port()
    settings = {
        "hostname": "flood-host",
        "api_key": "0123456789abcdef0123456789abcdef",
        "kel_url": f"http://127.0.0.1:{srv.server_address[1]}",
        "cloud_provider_metadata": [],
        "log_file": str(tmp / "agent.log"),
        "disable_file_logging": True,
        "run_path": str(tmp),
        "expvar_port": str(expvar_port),
        "cmd_port": free_port(),
        "zepstatsd_port": statsd_port,
        "zepstatsd_context_expiry_seconds": EXPIRY_SECONDS,
        "zepstatsd_expiry_seconds": EXPIRY_SECONDS,
    }
    conf = tmp / "conf"
    conf.mkdir()
    (conf / "kelvane.yaml").write_text("".join(f"{k}: {json.dumps(v)}\n" for k, v in settings.items()))
    out_path = tmp / "console.out"
    cmd = [str(AGENT), "-c", str(conf), "run"]
    if AGENT_CPUS:
        cmd = ["taskset", "-c", AGENT_CPUS] + cmd
    env = dict(os.environ, HOME=str(tmp))
    out = open(out_path, "wb")
    proc = subprocess.Popen(cmd, stdout=out, stderr=subprocess.STDOUT, env=env)
    stop = threading.Event()
    try:
        poll(lambda: proc.poll() is not None or udp_drops_exists(statsd_port), 60, "the statsd socket")
        if proc.poll() is not None:
            raise SystemExit(f"agent ended: {out_path.read_text(errors='replace')[-2000:]}")
        watch = RssWatch(proc.pid)
        time.sleep(2)  # noqa: the idle baseline is a reading over time, not a wait for an event
        idle_before = rss_mb(proc.pid)
        sent_canary = []
        threading.Thread(target=canary_loop, args=(statsd_port, stop, sent_canary), daemon=True).start()

        watch.phase = "garbage"
        t0 = time.time()
        garbage = run_senders(send_garbage, statsd_port, GARBAGE_SECONDS, GARBAGE_RATE)
        watch.phase = "contexts"
        contexts = run_senders(send_contexts, statsd_port, CONTEXT_SECONDS, CONTEXT_RATE)
        flood_end = time.time()
        vars_after_flood = expvars(expvar_port)
        watch.phase = "recovery"
        # Two expiry periods, then the flush (15 s) that forgets them.
        recover_until = flood_end + 2 * EXPIRY_SECONDS + 20
        while time.time() < recover_until and proc.poll() is None:
            time.sleep(1)  # noqa: the recovery is measured over a fixed span by design
        rss_end = rss_mb(proc.pid)
        if os.environ.get("DUMP_CMD"):
            subprocess.run(os.environ["DUMP_CMD"].split() + [str(proc.pid)], check=False)
        if os.environ.get("DUMP_SMAPS"):
            dump_smaps(proc.pid)
        if os.environ.get("DUMP_MALLOC"):
            dump_malloc(proc.pid, out_path)
        stop.set()
        last_canary = sent_canary[-1] if sent_canary else time.time()
        # The canary's last bucket closes 10 s after it, and is flushed within 15 s.
        poll(lambda: bucket(last_canary) in canary.points or proc.poll() is not None, 40, "the last canary bucket")
        vars_end = expvars(expvar_port)
        watch.stop.set()
        drops = udp_drops(statsd_port)
    finally:
        stop.set()
        if proc.poll() is None:
            proc.send_signal(signal.SIGINT)
            try:
                proc.wait(30)
            except subprocess.TimeoutExpired:
                proc.kill()
                proc.wait()
        out.close()
        srv.shutdown()
    exit_code = proc.returncode

    expected = sorted({bucket(t) for t in sent_canary})
    got = sorted(b for b in canary.points if expected and expected[0] <= b <= expected[-1])
    missing = [b for b in expected if b not in canary.points]
    lines, longest, log_size = log_lines(out_path)

    zsd = vars_end.get("zepstatsd", {}) if isinstance(vars_end, dict) else {}
    agg = vars_end.get("aggregator", {}) if isinstance(vars_end, dict) else {}
    zsd_flood = vars_after_flood.get("zepstatsd", {}) if isinstance(vars_after_flood, dict) else {}
    print(f"flood: {GARBAGE_SECONDS:.0f} s garbage ({garbage} datagrams, rate {GARBAGE_RATE:.0f}/s), "
          f"{CONTEXT_SECONDS:.0f} s new contexts (rate {CONTEXT_RATE:.0f}/s, "
          f"{contexts} datagrams of 50), expiry {EXPIRY_SECONDS} s, {SENDERS} senders, "
          f"agent cpus {AGENT_CPUS or 'all'}; took {time.time() - t0:.0f} s")
    print(f"rss MB: idle {idle_before:.0f}, peak garbage {watch.peak.get('garbage', 0):.0f}, "
          f"peak contexts {watch.peak.get('contexts', 0):.0f}, peak recovery {watch.peak.get('recovery', 0):.0f}, "
          f"end of recovery {rss_end:.0f}")
    peak = max(watch.peak.values()) if watch.peak else 0
    ratio = rss_end / idle_before if idle_before > 0 else float("inf")
    print(f"rss before the flood {idle_before:.1f} MB, at peak {peak:.1f} MB, after expiry {rss_end:.1f} MB: "
          f"{ratio:.2f}x the RSS before")
    print(f"kernel drops on the statsd socket: {drops}")
    for k in ("MetricPackets", "MetricParseErrors", "EventParseErrors", "ServiceCheckParseErrors",
              "ErrorLogsSuppressed", "StringInternerResets", "ContextsDropped"):
        print(f"zepstatsd {k}: {zsd.get(k)} (at flood end {zsd_flood.get(k)})")
    for k in ("EventsDropped", "ServiceChecksDropped"):
        print(f"aggregator {k}: {agg.get(k)}")
    print(f"aggregator ZepstatsdContexts at the end: {agg.get('ZepstatsdContexts')}")
    print(f"log: {lines} lines at warning or error level (longest {longest} bytes), console output {log_size} bytes")
    print(f"canary: {len(got)} of {len(expected)} buckets delivered; missing {missing}")
    print(f"agent exit status: {exit_code}")

    targets = [
        (f"peak RSS {peak:.0f} MB under {PEAK_RSS_MB} MB", peak < PEAK_RSS_MB),
        (f"RSS {rss_end:.0f} MB under {IDLE_RSS_MB} MB two expiry periods after the flood", rss_end < IDLE_RSS_MB),
        (f"RSS after expiry {ratio:.2f}x the RSS before the flood, at most {RECOVERY_RATIO:.0f}x",
         ratio <= RECOVERY_RATIO),
        (f"{lines} warning/error lines, at most {MAX_LOG_LINES}", lines <= MAX_LOG_LINES),
        (f"canary {len(got)}/{len(expected)} buckets", not missing and expected),
        ("agent stopped cleanly", exit_code == 0),
    ]
    missed = False
    for text, ok in targets:
        print(f"{'holds ' if ok else 'MISSED'} {text}")
        missed |= not ok
    if not missed:
        shutil.rmtree(tmp, ignore_errors=True)
    else:
        print(f"kept {tmp} (console output in console.out)")
    return 1 if missed else 0


def dump_smaps(pid):
    """The largest resident mappings of the agent (diagnosis of what stays)."""
    maps = []
    cur = None
    with open(f"/proc/{pid}/smaps") as f:
        for line in f:
            parts = line.split()
            if "-" in parts[0] and len(parts) >= 5 and not parts[0].endswith(":"):
                cur = [line.strip()[:100], 0]
                maps.append(cur)
            elif parts[0] == "Rss:" and cur is not None:
                cur[1] = int(parts[1])
    for name, rss in sorted(maps, key=lambda m: -m[1])[:8]:
        print(f"  {rss / 1024:7.1f} MB  {name}")


def dump_malloc(pid, console):
    """The C library's heap statistics of the agent (written to its console),
    then the resident memory left once every arena's free pages are given
    back: what stays is in use or pinned by what is."""
    gdb = shutil.which("gdb")
    if not gdb:
        print("  (no gdb: heap statistics skipped)")
        return
    mark = console.stat().st_size
    subprocess.run([gdb, "-p", str(pid), "-batch", "-ex", "call ((void(*)(void))malloc_stats)()",
                    "-ex", "call ((int(*)(unsigned long))malloc_trim)(0)"],
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, check=False)
    with open(console, "rb") as f:
        f.seek(mark)
        stats = f.read().decode(errors="replace")
    lines = [l for l in stats.splitlines() if "Arena" in l or "bytes" in l or "max mmap" in l]
    print("  heap statistics:\n    " + "\n    ".join(lines[-40:]))
    print(f"  RSS after trimming every arena: {rss_mb(pid):.0f} MB")


def bucket(t):
    t = int(t)
    return t - t % 10


def udp_drops_exists(port):
    hexport = f":{port:04X}"
    with open("/proc/net/udp") as f:
        return any(line.split()[1].endswith(hexport) for line in f.readlines()[1:])


if __name__ == "__main__":
    sys.exit(main())
