#!/usr/bin/env bash
# Processor time of one process snapshot: the agent's AllProcesses (run by
# a small driver, repeated) against `ps -e -o pid,ppid,nlwp,rss,vsz,user,comm`
# repeated the same number of times; user plus system time of each side.
#
#   bench/process_list.sh [build-dir] [rounds]     # goal: AllProcesses <= 1.5 x ps
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-build}
source "$(dirname "${BASH_SOURCE[0]}")/build_info.sh"
print_build_info "$build"
[[ "$build" = /* ]] || build="$root/$build"
rounds=${2:-200}
driver="$build/bin/process-list-bench"
[[ -x "$driver" ]] || { echo "no driver at $driver (build target process-list-bench)" >&2; exit 1; }

exec /usr/bin/python3 - "$driver" "$rounds" <<'PY'
import os, resource, subprocess, sys

driver, rounds = sys.argv[1], int(sys.argv[2])

def cpu(run):
    before = resource.getrusage(resource.RUSAGE_CHILDREN)
    run()
    after = resource.getrusage(resource.RUSAGE_CHILDREN)
    return (after.ru_utime - before.ru_utime) + (after.ru_stime - before.ru_stime)

def ps_loop():
    for _ in range(rounds):
        subprocess.run(["ps", "-e", "-o", "pid,ppid,nlwp,rss,vsz,user,comm"], stdout=subprocess.DEVNULL, check=True)

ours = cpu(lambda: subprocess.run([driver, str(rounds)], stdout=subprocess.DEVNULL, check=True))
theirs = cpu(ps_loop)
procs = sum(1 for d in os.listdir("/proc") if d.isdigit())
ratio = ours / theirs if theirs > 0 else 0.0
print(f"processes: {procs}, rounds: {rounds}")
print(f"AllProcesses: {ours:.3f} s; ps: {theirs:.3f} s; ratio: {ratio:.2f} (goal <= 1.5)")
sys.exit(0 if ratio <= 1.5 else 1)
PY
