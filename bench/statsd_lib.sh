# The sides of the statsd benchmarks (bench/statsd_peers.sh,
# bench/statsd_burst.sh): the agent, collectd's statsd plugin and the null
# receiver (kelvane-statsd-null), each started on its loopback UDP port, and
# what the socket and the sides count. Sourced after bench/peers_lib.sh.
#
#   source "$ROOT/bench/peers_lib.sh"; source "$ROOT/bench/statsd_lib.sh"
#   start_test_receiver "$TMP"
#   start_statsd_agent "$TMP/agent"      # on AGENT_PORT; sets PEER_PID, PORT
#   d0=$(sock_drops "$PORT"); ...load...; d1=$(sock_drops "$PORT")
#   read -r metrics errors < <(agent_counters)
#   stop_peer
#
# The sourcing script sets TMP, AGENT, NULLRX, COLLECTD, AGENT_PORT,
# COLLECTD_PORT, NULL_PORT and SIDE_PIN (an array: the command the sides
# run behind, a taskset for one; may be empty), and AGENT_SO_RCVBUF (the
# agent's zepstatsd_so_rcvbuf; unset or 0: the system's default buffer).

# Drops of the UDP sockets bound to 127.0.0.1:<port> (summed: a side may
# bind several), from the socket's own counter.
sock_drops() {
  local hex
  hex=$(printf '%04X' "$1")
  awk -v p="0100007F:$hex" '$2 == p {d += $NF} END {print d + 0}' /proc/net/udp
}
# A side must have the port to itself: another socket on it (SO_REUSEPORT)
# would take part of the load.
port_free() {
  local hex
  hex=$(printf '%04X' "$1")
  if awk -v p="0100007F:$hex" '$2 == p {f = 1} END {exit !f}' /proc/net/udp; then
    echo "127.0.0.1:$1 is already bound by another program: stop it or set the port" >&2
    exit 1
  fi
}
wait_bound() {
  local hex i
  hex=$(printf '%04X' "$1")
  for i in $(seq 1 200); do
    if awk -v p="0100007F:$hex" '$2 == p {f = 1} END {exit !f}' /proc/net/udp; then return 0; fi
    if [[ -n $PEER_PID ]] && ! kill -0 "$PEER_PID" 2>/dev/null; then break; fi
    sleep 0.1
  done
  echo "nothing bound on 127.0.0.1:$1" >&2
  return 1
}

# start_statsd_agent <dir>: the agent as a user runs it, with its own
# configuration directory, statsd on AGENT_PORT; sets PEER_PID, PORT and
# EXPVAR_PORT.
start_statsd_agent() {
  local dir=$1
  write_agent_config "$dir" <<EOF
zepstatsd_port: $AGENT_PORT
zepstatsd_so_rcvbuf: ${AGENT_SO_RCVBUF:-0}
EOF
  port_free "$AGENT_PORT"
  start_agent_in "$dir" "$dir/agent.out" "${SIDE_PIN[@]}"
  PORT=$AGENT_PORT
  wait_bound "$PORT" || { cat "$dir/agent.out" >&2; exit 1; }
}

# The agent's own counters of statsd metric messages: "parsed errors".
agent_counters() {
  curl -s --max-time 5 "http://127.0.0.1:$EXPVAR_PORT/debug/vars" |
    python3 -c 'import json, sys
z = json.load(sys.stdin).get("zepstatsd", {})
print(z.get("MetricPackets", 0), z.get("MetricParseErrors", 0))' 2>/dev/null || echo "0 0"
}

# start_collectd <dir>: collectd with its statsd plugin on COLLECTD_PORT
# and the csv plugin, whose files give its counters' totals; sets
# PEER_PID, PORT and COLLECTD_DIR.
start_collectd() {
  local dir=$1
  mkdir -p "$dir/csv"
  cat >"$dir/collectd.conf" <<EOF
Hostname "bench"
FQDNLookup false
BaseDir "$dir"
PIDFile "$dir/collectd.pid"
PluginDir "/usr/lib/collectd"
TypesDB "/usr/share/collectd/types.db"
Interval 10
LoadPlugin logfile
<Plugin logfile>
  LogLevel "warning"
  File "$dir/collectd.log"
</Plugin>
LoadPlugin csv
<Plugin csv>
  DataDir "$dir/csv"
  StoreRates false
</Plugin>
LoadPlugin statsd
<Plugin statsd>
  Host "127.0.0.1"
  Port "$COLLECTD_PORT"
</Plugin>
EOF
  COLLECTD_DIR=$dir
  port_free "$COLLECTD_PORT"
  "${SIDE_PIN[@]}" "$COLLECTD" -f -C "$dir/collectd.conf" >"$dir/collectd.out" 2>&1 &
  PEER_PID=$!
  PORT=$COLLECTD_PORT
  wait_bound "$PORT" || { cat "$dir/collectd.out" >&2; exit 1; }
}

# The sum of collectd's statsd counters (cumulative derives), from the last
# line of each csv file.
collectd_counter_sum() {
  find "$COLLECTD_DIR/csv" -name 'derive-*' -exec tail -q -n 1 {} + 2>/dev/null |
    awk -F, '$2 ~ /^[0-9]+$/ {s += $2} END {printf "%d\n", s}'
}

# start_null <out> [pause-ms]: the null receiver on NULL_PORT, which prints
# "datagrams bytes" to <out> when stopped; sets PEER_PID and PORT.
start_null() {
  port_free "$NULL_PORT"
  "${SIDE_PIN[@]}" "$NULLRX" --port "$NULL_PORT" --pause-ms "${2:-0}" >"$1" 2>&1 &
  PEER_PID=$!
  PORT=$NULL_PORT
  wait_bound "$PORT"
}

stop_peer() {
  stop_pid "$PEER_PID"
  PEER_PID=""
}
