#!/usr/bin/env bash
# Python checks in `agent run` side by side with collectd's python plugin:
# 500 instances of a trivial check on a 1 s interval for RUN_SECONDS (20),
# and collectd running 500 reads of the same body every second.
#
# Two modes:
#   empty   the check and the read do nothing (target for the agent: at most
#           60 µs CPU per run; collectd measured here at about 170 µs per read)
#   gauges  the check submits 10 gauges with aggregator.submit_metric; the
#           read dispatches 10 values, with collectd's network plugin loaded
#           (target: at most 120 µs agent CPU per run; collectd measured here
#           at about 700 µs per read)
#
# Reports CPU microseconds per check run for each and the agent's resident
# memory at the end.
#
#   bench/python_checks.sh [build-dir] [empty|gauges]   (default: build empty)
#
# AGENT (the agent binary to measure; unset: <build-dir>/bin/agent, which
# finds the runtime library and kelvane_checks beside it), AGENT_ONLY=1 (the
# agent's figure alone: no collectd run).
#
# The agent's runs are counted from the expected schedule (instances x
# seconds); the agent needs the collector wired into `agent run`.
set -euo pipefail

BUILD=${1:-build}
source "$(dirname "${BASH_SOURCE[0]}")/build_info.sh"
print_build_info "$BUILD"
MODE=${2:-empty}
case $MODE in empty | gauges) ;; *) echo "unknown mode $MODE: empty or gauges" >&2; exit 1 ;; esac
TARGET_US=60
[[ $MODE == gauges ]] && TARGET_US=120
AGENT=${AGENT:-$BUILD/bin/agent}
[[ -x $AGENT ]] || { echo "missing $AGENT: ninja -C $BUILD agent" >&2; exit 1; }
COLLECTD=${COLLECTD:-/usr/sbin/collectd}
[[ ${AGENT_ONLY:-0} == 1 || -x $COLLECTD ]] || { echo "missing $COLLECTD (Debian collectd-core)" >&2; exit 1; }
INSTANCES=${INSTANCES:-500}
RUN_SECONDS=${RUN_SECONDS:-20}
WARMUP_SECONDS=${WARMUP_SECONDS:-5}
HZ=$(getconf CLK_TCK)

TMP=$(mktemp -d)
PIDS=()
cleanup() {
  for p in "${PIDS[@]}"; do kill "$p" 2>/dev/null || true; wait "$p" 2>/dev/null || true; done
  rm -rf "$TMP"
}
trap cleanup EXIT

source "$(dirname "$0")/peers_lib.sh"
rss_kb() { rss_kib "$1"; }

# Measures CPU ticks of <pid> over RUN_SECONDS after a warm-up.
measure() {
  local pid=$1
  sleep "$WARMUP_SECONDS"
  local before after
  before=$(cpu_ticks "$pid")
  sleep "$RUN_SECONDS"
  after=$(cpu_ticks "$pid")
  echo $((after - before))
}

per_run_us() { awk -v t="$1" -v hz="$HZ" -v n="$INSTANCES" -v s="$RUN_SECONDS" 'BEGIN {printf "%.1f", t / hz * 1e6 / (n * s)}'; }

# ---- the agent ----
mkdir -p "$TMP/agent/checks.d" "$TMP/agent/conf.d" "$TMP/agent/conf"
if [[ $MODE == gauges ]]; then
  cat >"$TMP/agent/checks.d/trivial.py" <<'PY'
import aggregator
from kelvane_checks.base import AgentCheck

TAGS = ["bench:python", "mode:gauges"]


class Trivial(AgentCheck):
    def check(self, instance):
        for i in range(10):
            aggregator.submit_metric(self.check_id, aggregator.GAUGE, "bench.gauge%d" % i, i, TAGS, None)
PY
else
  cat >"$TMP/agent/checks.d/trivial.py" <<'PY'
from kelvane_checks.base import AgentCheck


class Trivial(AgentCheck):
    def check(self, instance):
        pass
PY
fi
{
  echo "init_config:"
  echo "instances:"
  for i in $(seq 1 "$INSTANCES"); do echo "  - name: i$i"; echo "    min_collection_interval: 1"; done
} >"$TMP/agent/conf.d/trivial.yaml"
cat >"$TMP/agent/conf/kelvane.yaml" <<YAML
hostname: bench-host
api_key: "0123456789abcdef0123456789abcdef"
kel_url: "http://127.0.0.1:9"
log_level: warn
log_file: "$TMP/agent/agent.log"
run_path: "$TMP/agent"
confd_path: "$TMP/agent/conf.d"
additional_checksd: "$TMP/agent/checks.d"
check_runners: 4
disable_py3_validation: true
expvar_port: "$(free_tcp_port)"
cmd_port: $(free_tcp_port)
zepstatsd_port: $(free_udp_port)
cloud_provider_metadata: []
YAML
KELVANE_SERVICE_ROOT=$TMP/agent/services "$AGENT" -c "$TMP/agent/conf" run >"$TMP/agent/out" 2>&1 &
AGENT_PID=$!
PIDS+=("$AGENT_PID")
agent_ticks=$(measure "$AGENT_PID")
agent_rss=$(rss_kb "$AGENT_PID")
kill -INT "$AGENT_PID"; wait "$AGENT_PID" || true
if [[ ${AGENT_ONLY:-0} == 1 ]]; then
  echo "python checks ($MODE): $INSTANCES instances, 1 s interval, ${RUN_SECONDS} s measured"
  printf '  %-22s %10s µs CPU per run (target <= %s)\n' agent "$(per_run_us "$agent_ticks")" "$TARGET_US"
  exit 0
fi

# ---- collectd's python plugin ----
mkdir -p "$TMP/collectd"
if [[ $MODE == gauges ]]; then
  cat >"$TMP/collectd/trivial_reads.py" <<'PY'
import collectd


def make_read(i):
    def read(data=None):
        for n in range(10):
            collectd.Values(plugin="bench", plugin_instance=str(i), type="gauge",
                            type_instance="gauge%d" % n, values=[n]).dispatch()
    return read
PY
else
  cat >"$TMP/collectd/trivial_reads.py" <<'PY'
import collectd


def make_read(i):
    def read(data=None):
        pass
    return read
PY
fi
cat >>"$TMP/collectd/trivial_reads.py" <<'PY'


for i in range(int(__import__("os").environ.get("INSTANCES", "500"))):
    collectd.register_read(make_read(i), 1, name="trivial%d" % i)
PY
cat >"$TMP/collectd/collectd.conf" <<CONF
Interval 1
ReadThreads 4
BaseDir "$TMP/collectd"
PIDFile "$TMP/collectd/collectd.pid"
PluginDir "/usr/lib/collectd"
TypesDB "/usr/share/collectd/types.db"
<LoadPlugin python>
  Globals true
</LoadPlugin>
<Plugin python>
  ModulePath "$TMP/collectd"
  Import "trivial_reads"
</Plugin>
CONF
if [[ $MODE == gauges ]]; then
  # Values leave over the network plugin, to a loopback port nobody reads.
  cat >>"$TMP/collectd/collectd.conf" <<CONF
LoadPlugin network
<Plugin network>
  Server "127.0.0.1" "25826"
</Plugin>
CONF
fi
INSTANCES=$INSTANCES "$COLLECTD" -f -C "$TMP/collectd/collectd.conf" >"$TMP/collectd/out" 2>&1 &
COLLECTD_PID=$!
PIDS+=("$COLLECTD_PID")
collectd_ticks=$(measure "$COLLECTD_PID")
kill "$COLLECTD_PID"; wait "$COLLECTD_PID" || true

echo "python checks ($MODE): $INSTANCES instances, 1 s interval, ${RUN_SECONDS} s measured"
printf '  %-22s %10s µs CPU per run (target <= %s)\n' agent "$(per_run_us "$agent_ticks")" "$TARGET_US"
printf '  %-22s %10s µs CPU per read\n' "collectd python plugin" "$(per_run_us "$collectd_ticks")"
printf '  %-22s %10s MB RSS\n' agent "$(awk -v k="$agent_rss" 'BEGIN {printf "%.1f", k / 1024}')"
