#!/usr/bin/env bash
# Processor time of taskwatch's checks against their peers on a prepared host:
#  - 500 sleeping processes: the process check per run (the mean of N runs
#    after the first, argument refreshes included; the first run printed
#    apart) against one `ps -eo pid,ppid,user,nlwp,rss,vsz,time,etimes,args`;
#  - 1,000 loopback pairs (2,000 rows): the connections check per run
#    against one `ss -tanp`;
#  - the driver's peak RSS (goal <= 30 MB).
#
#   bench/taskwatch_peers.sh [build-dir] [runs]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-build}
source "$(dirname "${BASH_SOURCE[0]}")/build_info.sh"
print_build_info "$build"
[[ "$build" = /* ]] || build="$root/$build"
runs=${2:-100}
driver="$build/bin/taskwatch-check-bench"
[[ -x "$driver" ]] || { echo "no driver at $driver (build target taskwatch-check-bench)" >&2; exit 1; }

exec /usr/bin/python3 - "$driver" "$runs" <<'PY'
import json, os, resource, signal, socket, subprocess, sys, time

driver, runs = sys.argv[1], int(sys.argv[2])
soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
resource.setrlimit(resource.RLIMIT_NOFILE, (min(hard, 65536), hard))

def cpu(run, n=1):
    before = resource.getrusage(resource.RUSAGE_CHILDREN)
    for _ in range(n):
        run()
    after = resource.getrusage(resource.RUSAGE_CHILDREN)
    return ((after.ru_utime - before.ru_utime) + (after.ru_stime - before.ru_stime)) / n

def drive(mode):
    out = subprocess.run([driver, mode, str(runs)], capture_output=True, text=True, check=True).stdout
    return json.loads(out)

ok = True
sleepers = [subprocess.Popen(["sleep", "100000"]) for _ in range(500)]
try:
    time.sleep(0.5)
    procs = sum(1 for d in os.listdir("/proc") if d.isdigit())
    ps = cpu(lambda: subprocess.run(["ps", "-eo", "pid,ppid,user,nlwp,rss,vsz,time,etimes,args"],
                                    stdout=subprocess.DEVNULL, check=True), 20)
    r = drive("process")
    print(f"processes: {procs}")
    print(f"process check: first run {r['first_s'] * 1000:.2f} ms, per run {r['per_run_s'] * 1000:.2f} ms "
          f"({runs} runs); ps: {ps * 1000:.2f} ms per run (goal: below)")
    ok &= r["per_run_s"] < ps
    rss = r["max_rss_kb"]
    start_rss = r["start_rss_kb"]
finally:
    for s in sleepers:
        s.kill()
    for s in sleepers:
        s.wait()

listener = socket.socket()
listener.bind(("127.0.0.1", 0))
listener.listen(1024)
port = listener.getsockname()[1]
pairs = []
for _ in range(1000):
    c = socket.create_connection(("127.0.0.1", port))
    a, _ = listener.accept()
    pairs.append((c, a))
try:
    rows = subprocess.run(["ss", "-tanH"], capture_output=True, text=True).stdout.count("\n")
    ss = cpu(lambda: subprocess.run(["ss", "-tanp"], stdout=subprocess.DEVNULL, check=True), 20)
    r = drive("connections")
    print(f"tcp rows: {rows}")
    print(f"connections check: first run {r['first_s'] * 1000:.2f} ms, per run {r['per_run_s'] * 1000:.2f} ms "
          f"({runs} runs, {r['messages']} messages); ss -tanp: {ss * 1000:.2f} ms per run (goal: below)")
    ok &= r["per_run_s"] < ss
    rss = max(rss, r["max_rss_kb"])
finally:
    for c, a in pairs:
        c.close()
        a.close()
print(f"peak RSS: {rss / 1024:.1f} MB (goal <= 30; {start_rss / 1024:.1f} MB before the first check)")
ok &= rss <= 30 * 1024
sys.exit(0 if ok else 1)
PY
