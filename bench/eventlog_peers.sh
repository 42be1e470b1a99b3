#!/usr/bin/env bash
# The event-log input of the real agent beside the journal's own reader, on
# equal work: a systemd-journald of a namespace of its own holds ENTRIES
# native entries of the provider KelBench (each with a "seq=<n>" message and
# two KELVANE_DATA values), and
#  - "agent": `agent run` with a `windows_event` source on that provider,
#    resuming after the bookmark of the entry written just before them (kept
#    in registry.json), forwards every event over TCP to a loopback line
#    counter (bench/logs_line_counter.py);
#  - "journalctl": `journalctl --namespace=<ns> -o json -t KelBench` reads
#    the same entries to /dev/null.
#
#   bench/eventlog_peers.sh [build-dir]        (default: build; needs root and systemd-journald)
#
# Figures: each side's CPU-seconds (utime+stime of the whole process, from
# /proc/<pid>/stat for the agent, from the child's rusage for journalctl),
# the agent's events per second and its resident memory growth, all from
# its first event counted to its last (the start-up is left out). The
# comparison is refused (exit status 2, "VOID") when the counter has fewer
# distinct events than entries, or one twice. The targets (agent CPU at most
# 2x journalctl's, at least 10000 events/s, RSS growth at most 15 MB) are
# printed as "holds" or "MISSED" (exit status 1).
#
# Environment: ENTRIES (50000), DELIVERY_TIMEOUT (180 s), KEEP_TMP.
set -euo pipefail
# shellcheck source=bench/peers_lib.sh
source "$(dirname "$0")/peers_lib.sh"

BUILD=${1:-build}
source "$(dirname "${BASH_SOURCE[0]}")/build_info.sh"
print_build_info "$BUILD"
ROOT=$(cd "$(dirname "$0")/.." && pwd)
AGENT=$BUILD/bin/agent
COUNTER=$ROOT/bench/logs_line_counter.py
JOURNALD=/lib/systemd/systemd-journald
[[ -x $AGENT ]] || { echo "missing $AGENT: ninja -C $BUILD agent" >&2; exit 1; }
[[ $(id -u) == 0 ]] || { echo "a journal namespace needs root" >&2; exit 1; }
[[ -x $JOURNALD ]] || { echo "missing $JOURNALD (Debian systemd)" >&2; exit 1; }

ENTRIES=${ENTRIES:-50000}
DELIVERY_TIMEOUT=${DELIVERY_TIMEOUT:-180}
NS=kelb$$
TMP=$(mktemp -d /tmp/kel.XXXX)
JD_PID=""
AGENT_PID=""
COUNTER_PID=""
cleanup() {
  stop_pid "$AGENT_PID"
  stop_pid "$COUNTER_PID"
  stop_pid "$JD_PID"
  rm -rf "/run/systemd/journal.$NS"
  find /var/log/journal /run/log/journal -maxdepth 1 -name "*.$NS" -exec rm -rf {} + 2>/dev/null || true
  [[ -n ${KEEP_TMP:-} ]] && echo "kept $TMP" >&2 || rm -rf "$TMP"
}
trap cleanup EXIT
trap 'exit 130' INT TERM HUP PIPE

"$JOURNALD" "$NS" >"$TMP/journald.log" 2>&1 &
JD_PID=$!
wait_for 20 "journald's socket" test -S "/run/systemd/journal.$NS/socket"
count_entries() { journalctl --namespace="$NS" -q -t KelBench -o cat | wc -l; }

# The mark, then the entries (datagrams, paced so that none is dropped).
python3 - "/run/systemd/journal.$NS/socket" "$ENTRIES" <<'EOF'
import socket, sys, time
path, n = sys.argv[1], int(sys.argv[2])
s = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
s.setsockopt(socket.SOL_SOCKET, socket.SO_SNDBUF, 1 << 20)
def send(fields):
    data = "".join(f"{k}={v}\n" for k, v in fields).encode()
    while True:
        try:
            s.sendto(data, path)
            return
        except BlockingIOError:
            time.sleep(0.001)
send([("SYSLOG_IDENTIFIER", "KelBench"), ("MESSAGE", "mark")])
time.sleep(0.5)
for i in range(1, n + 1):
    send([("SYSLOG_IDENTIFIER", "KelBench"), ("KELVANE_EVENT_ID", "7036"), ("PRIORITY", "6"),
          ("KELVANE_DATA", "param1=Spooler"), ("KELVANE_DATA", f"param2=running{i}"),
          ("MESSAGE", f"seq={i} the Spooler service entered the running state")])
EOF
all_written() { [[ $(count_entries) -ge $((ENTRIES + 1)) ]]; }
wait_for 120 "$ENTRIES entries in the journal" all_written
MARK=$(journalctl --namespace="$NS" -q -t KelBench -n "$((ENTRIES + 1))" -o export |
  awk '/^__CURSOR=/ && !done {print substr($0, 10); done = 1}')

# journalctl's side.
JCPU=$(python3 - "$NS" <<'EOF'
import os, subprocess, sys
p = subprocess.Popen(["journalctl", f"--namespace={sys.argv[1]}", "-q", "-o", "json", "-t", "KelBench"],
                     stdout=subprocess.DEVNULL)
_, _, ru = os.wait4(p.pid, 0)
print(f"{ru.ru_utime + ru.ru_stime:.2f}")
EOF
)

# The agent's side.
STATE=$TMP/counter.state
python3 "$COUNTER" --port-file "$TMP/counter.port" --state-file "$STATE" --max-seq "$ENTRIES" >"$TMP/counter.out" 2>&1 &
COUNTER_PID=$!
wait_for 10 "the line counter" test -s "$TMP/counter.port"
mkdir -p "$TMP/conf/conf.d/evt.d" "$TMP/run"
QUERY="*[System[Provider[@Name='KelBench']]]"
cat >"$TMP/conf/kelvane.yaml" <<EOF
api_key: 0123456789abcdef0123456789abcdef
hostname: bench-host
log_file: $TMP/agent.log
log_level: warn
run_path: $TMP/run
confd_path: $TMP/conf/conf.d
cmd_port: $(free_tcp_port)
expvar_port: $(free_tcp_port)
zepstatsd_port: $(free_udp_port)
kel_url: http://127.0.0.1:9
cloud_provider_metadata: []
logs_enabled: true
logs_config:
  use_tcp: true
  dev_mode_use_proto: false
  logs_no_ssl: true
  logs_zr_url: 127.0.0.1:$(cat "$TMP/counter.port")
  run_path: $TMP/run
  eventlog_journal_namespace: $NS
EOF
cat >"$TMP/conf/conf.d/evt.d/conf.yaml" <<EOF
logs:
  - type: windows_event
    channel_path: Application
    query: "$QUERY"
EOF
python3 - "$TMP/run/registry.json" "eventlog:Application;$QUERY" "$MARK" <<'EOF'
import json, sys, time
path, ident, cursor = sys.argv[1:]
now = time.strftime("%Y-%m-%dT%H:%M:%S.000000000Z", time.gmtime())
json.dump({"Version": 2, "Registry": {ident: {"LastUpdated": now, "Offset": cursor, "TailingMode": "end",
                                               "IngestionTimestamp": 1}}}, open(path, "w"))
EOF
"$AGENT" -c "$TMP/conf" run >"$TMP/agent.out" 2>&1 &
AGENT_PID=$!
delivered() {
  local d=0
  read -r d _ <"$STATE" 2>/dev/null || d=0
  echo "${d:-0}"
}
# Measured from the first event counted: the start-up (the intake probe
# included) is not the tailer's work.
first_delivered() { [[ $(delivered) -ge 1 ]]; }
all_delivered() { [[ $(delivered) -ge $ENTRIES ]]; }
wait_for 60 "the agent's first event" first_delivered || true
T0=$(date +%s.%N)
C0=$(cpu_ticks "$AGENT_PID")
R0=$(rss_kib "$AGENT_PID")
rss_file_kib() { awk '/^RssFile:/ {r = $2} END {print r + 0}' "/proc/$1/status" 2>/dev/null || echo 0; }
F0=$(rss_file_kib "$AGENT_PID")
D0=$(delivered)
wait_for "$DELIVERY_TIMEOUT" "the agent's events" all_delivered || true
T1=$(date +%s.%N)
C1=$(cpu_ticks "$AGENT_PID")
R1=$(rss_kib "$AGENT_PID")
F1=$(rss_file_kib "$AGENT_PID")
read -r DISTINCT DUPES _ <"$STATE" 2>/dev/null || { DISTINCT=0; DUPES=0; }
stop_pid "$AGENT_PID"
AGENT_PID=""

ACPU=$(ticks_to_seconds $((C1 - C0)))
RATE=$(awk -v n="$((DISTINCT - D0))" -v a="$T0" -v b="$T1" 'BEGIN {printf "%.0f", n / (b - a)}')
GROWTH=$(awk -v a="$R0" -v b="$R1" 'BEGIN {printf "%.1f", (b - a) / 1024}')
FILE_GROWTH=$(awk -v a="$F0" -v b="$F1" 'BEGIN {printf "%.1f", (b - a) / 1024}')
echo "$(load_line)"
echo "entries: $ENTRIES; agent delivered $DISTINCT distinct, $DUPES twice"
echo "journalctl -o json: ${JCPU} CPU-s"
echo "agent: ${ACPU} CPU-s, ${RATE} events/s, RSS growth ${GROWTH} MB, of which ${FILE_GROWTH} MB file-backed" \
  "(the journal files sd-journal maps) (from its first event to its last)"
if [[ $DISTINCT -lt $ENTRIES || $DUPES -gt 0 ]]; then
  echo "VOID: the agent did not deliver every event exactly once" >&2
  exit 2
fi
status=0
check() {
  if awk "BEGIN {exit !($2)}"; then echo "holds: $1"; else echo "MISSED: $1"; status=1; fi
}
check "agent CPU <= 2x journalctl's ($ACPU vs $JCPU)" "$ACPU <= 2 * $JCPU"
check "at least 10000 events/s ($RATE)" "$RATE >= 10000"
check "RSS growth <= 15 MB ($GROWTH)" "$GROWTH <= 15"
exit $status
