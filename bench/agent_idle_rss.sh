#!/usr/bin/env bash
# Memory and threads of an idle `agent run`: RSS, PSS and Private_Dirty
# (from /proc/<pid>/smaps_rollup) 10 s, 60 s and 300 s after its exec, in two
# runs one after the other: no checks, then five host checks (cpu, memory,
# io, file_handle, uptime, each every 15 s). Each run starts the agent with
# a configuration of its own (sending to a closed loopback port), and ends
# it with SIGINT after its last reading; the threads are counted and listed
# by name (/proc/<pid>/task/*/comm) at the idle run's last reading.
#
# Private_Dirty is what the agent alone costs the machine (its heap,
# stacks and written data); PSS adds its share of the file pages it maps
# (its binary, the shared libraries), which other processes mapping the
# same libraries lower; RSS counts those pages whole.
#
#   bench/agent_idle_rss.sh [build-dir]
#     targets: Private_Dirty <= 6 MB idle and <= 8 MB with the checks,
#     RSS <= 20 MB at every reading, at most 25 threads idle
#   IDLE_300S=0 bench/agent_idle_rss.sh        # without the 300 s reading (quick runs)
#   AGENT_CPUS=0,1 bench/agent_idle_rss.sh     # the agent on 2 processors (taskset -c 0,1)
#   AGENT_EXTRA_CONFIG=$'enable_metadata_collection: true\nenable_vitalis: true' bench/agent_idle_rss.sh
#                                              # target: at most 1 MB above the run without
#
# MB here are 1,024 kB. Exits 1 when a target is missed.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-build}
source "$(dirname "${BASH_SOURCE[0]}")/build_info.sh"
print_build_info "$build"
[[ "$build" = /* ]] || build="$root/$build"
agent=${AGENT:-$build/bin/agent}
[[ -x "$agent" ]] || { echo "no agent binary at $agent" >&2; exit 1; }
# A binary just built is still dirty in the page cache, which smaps counts
# as the agent's Private_Dirty until it is written back.
sync "$agent" "$(dirname "$agent")"/*.so 2>/dev/null || sync
moments=(10 60)
[[ "${IDLE_300S:-1}" == 0 ]] || moments+=(300)

dir=$(mktemp -d -t kelvane-rss.XXXXXX)
pid=
stop_agent() {
  [[ -n "$pid" ]] || return 0
  kill -INT "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
  pid=
}
trap 'stop_agent; rm -rf "$dir"' EXIT
free_port() { /usr/bin/python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
pin=()
[[ -z "${AGENT_CPUS:-}" ]] || pin=(taskset -c "$AGENT_CPUS")

# kB of a field of /proc/<pid>/smaps_rollup.
rollup_kb() { awk -v k="$2:" '$1 == k {print $2}' "/proc/$1/smaps_rollup"; }

# run <name> <check>... : starts the agent with those checks and prints one
# line per reading: "<name> <seconds> <rss kB> <pss kB> <private dirty kB>".
run() {
  local name=$1
  shift
  local conf="$dir/$name"
  mkdir -p "$conf/conf.d"
  cat > "$conf/kelvane.yaml" <<YAML
hostname: bench-host
api_key: 00000000000000000000000000000000
kel_url: http://127.0.0.1:9
log_level: warn
log_file: $conf/agent.log
run_path: $conf
confd_path: $conf/conf.d
expvar_port: "$(free_port)"
cmd_port: $(free_port)
zepstatsd_port: $(free_port)
cloud_provider_metadata: []
YAML
  [[ -z "${AGENT_EXTRA_CONFIG:-}" ]] || printf '%s\n' "$AGENT_EXTRA_CONFIG" >> "$conf/kelvane.yaml"
  local check
  for check in "$@"; do
    mkdir -p "$conf/conf.d/$check.d"
    printf 'instances:\n  - min_collection_interval: 15\n' > "$conf/conf.d/$check.d/conf.yaml"
  done
  local t0
  t0=$(date +%s.%N)
  KELVANE_SERVICE_ROOT="$conf/services" "${pin[@]}" "$agent" run -c "$conf" > "$conf/out.txt" 2>&1 &
  pid=$!
  local at
  for at in "${moments[@]}"; do
    sleep "$(awk -v t0="$t0" -v at="$at" -v now="$(date +%s.%N)" 'BEGIN { s = t0 + at - now; print (s > 0 ? s : 0) }')"
    if ! kill -0 "$pid" 2>/dev/null; then
      echo "the agent ended early:" >&2
      cat "$conf/out.txt" >&2
      exit 1
    fi
    echo "$name $at $(rollup_kb "$pid" Rss) $(rollup_kb "$pid" Pss) $(rollup_kb "$pid" Private_Dirty)"
    if [[ "$name" == idle && "$at" == "${moments[-1]}" ]]; then
      awk '/^Threads:/ {print $2}' "/proc/$pid/status" > "$dir/threads"
      for t in /proc/"$pid"/task/*/comm; do cat "$t" 2>/dev/null || true; done | sort | uniq -c | sort -k1,1nr -k2 \
        > "$dir/thread-names"
    fi
  done
  stop_agent
}

{
  run idle
  run checks cpu memory io file_handle uptime
} > "$dir/readings"

status=0
awk -v threads="$(cat "$dir/threads")" '
  { rss[$1, $2] = $3; pss[$1, $2] = $4; pd[$1, $2] = $5; if (!seen[$2]++) at[++n] = $2 }
  END {
    title["idle"] = "idle, no checks"
    title["checks"] = "five host checks (cpu, memory, io, file_handle, uptime)"
    limit["idle"] = 6; limit["checks"] = 8
    bad = 0
    for (r = 1; r <= 2; r++) {
      name = r == 1 ? "idle" : "checks"
      printf "agent %s, MB:", title[name]
      printf "\n  %-14s", "after"
      for (i = 1; i <= n; i++) printf " %7s", at[i] " s"
      printf "\n  %-14s", "RSS"
      for (i = 1; i <= n; i++) printf " %7.1f", rss[name, at[i]] / 1024
      printf "\n  %-14s", "PSS"
      for (i = 1; i <= n; i++) printf " %7.1f", pss[name, at[i]] / 1024
      printf "\n  %-14s", "Private_Dirty"
      for (i = 1; i <= n; i++) printf " %7.1f", pd[name, at[i]] / 1024
      printf "\n"
      for (i = 1; i <= n; i++) {
        if (rss[name, at[i]] > 20 * 1024) { printf "  MISSED: RSS above 20 MB at %s s\n", at[i]; bad = 1 }
        if (pd[name, at[i]] > limit[name] * 1024) {
          printf "  MISSED: Private_Dirty above %d MB at %s s\n", limit[name], at[i]; bad = 1
        }
      }
    }
    printf "threads idle: %s (target: at most 25)\n", threads
    if (threads > 25) bad = 1
    printf "targets: Private_Dirty <= 6 MB idle and <= 8 MB with the checks, RSS <= 20 MB at every reading: %s\n",
      bad ? "MISSED" : "hold"
    exit bad
  }' "$dir/readings" || status=1
echo "threads by name (idle):"
cat "$dir/thread-names"
exit "$status"
