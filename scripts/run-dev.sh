#!/usr/bin/env bash
# `make run`: the local test receiver in the background, the agent in the
# foreground with dev/kelvane.yaml. Stopping the agent (Ctrl-C) stops the
# receiver too.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-build}
[[ "$build" = /* ]] || build="$root/$build"
port=${2:-18126}
# Everything the run writes lives in one folder of the checkout (ignored by
# git), fresh for each run.
state="$root/.dev-state"
rm -rf "$state"
mkdir -p "$state"

# The receiver runs in a session of its own, so Ctrl-C reaches the agent
# only: the agent flushes what it holds to a receiver still listening, and
# the receiver is stopped after it.
setsid /usr/bin/python3 "$root/tools/test_receiver.py" --port "$port" --state-dir "$state/receiver" \
  --port-file "$state/receiver.port" &
receiver=$!
# The agent leaves the services it started running: taskwatch is stopped
# here, before the receiver.
trap '"$build/bin/taskwatch" -stop-service >/dev/null 2>&1 || true; kill $receiver 2>/dev/null || true; wait $receiver 2>/dev/null || true' EXIT

# The port file appears once the receiver accepts connections; a receiver
# that exits (port taken, ...) stops the run here.
for _ in $(seq 100); do
  [[ -s "$state/receiver.port" ]] && break
  if ! kill -0 "$receiver" 2>/dev/null; then
    echo "the test receiver did not start" >&2
    exit 1
  fi
  sleep 0.1
done
if [[ ! -s "$state/receiver.port" ]]; then
  echo "the test receiver is not listening after 10s" >&2
  exit 1
fi

# The port it listens on (the one given, or the one it picked for 0).
port=$(<"$state/receiver.port")
echo "test receiver on http://127.0.0.1:$port (records in $state/receiver)"
export KEL_KEL_URL="http://127.0.0.1:$port"
# The local API's token and certificate stay in the state folder.
export KEL_AUTH_TOKEN_FILE_PATH="$state/auth_token"
# This run is installed in the state folder: the registry records the
# install path and the data root (the run folder, logs, conf.d and checks.d
# below it), as an installer records them; the service table lives there
# too. conf.d is the checkout's dev/conf.d: the six system host checks (no
# NTP check: it would ask public servers).
export KELVANE_SERVICE_ROOT="$state/services"
export KELVANE_REGISTRY_ROOT="$state/registry"
key="$KELVANE_REGISTRY_ROOT/hkey_local_machine/software/kelvane/kelvane agent"
mkdir -p "$key"
/usr/bin/python3 -c '
import json, sys
json.dump({"installpath": {"type": 1, "data": sys.argv[2]}, "configroot": {"type": 1, "data": sys.argv[3]}},
          open(sys.argv[1], "w"))' "$key/values.json" "$state/install" "$state"
# The installation's own check configurations (none in a dev run).
mkdir -p "$state/install/bin/agent/dist/conf.d"
[[ -d "$root/dev/conf.d" ]] && ln -s "$root/dev/conf.d" "$state/conf.d"
# The process collection program is the service "kelvane-taskwatch" that
# the agent starts; it reads kelvane.yaml from the configuration root.
ln -s "$root/dev/kelvane.yaml" "$state/kelvane.yaml"
"$build/bin/taskwatch" -install-service >/dev/null
# The environment of this run, for the client commands of
# scripts/dev-agent.sh (status, health, config ...).
{
  printf 'export KEL_AUTH_TOKEN_FILE_PATH=%q\n' "$KEL_AUTH_TOKEN_FILE_PATH"
  printf 'export KELVANE_REGISTRY_ROOT=%q\n' "$KELVANE_REGISTRY_ROOT"
  printf 'export KELVANE_SERVICE_ROOT=%q\n' "$KELVANE_SERVICE_ROOT"
  printf 'export KEL_KEL_URL=%q\n' "$KEL_KEL_URL"
  printf 'AGENT_BUILD=%q\n' "$build"
} > "$state/env"
"$build/bin/agent" run -c "$root/dev/kelvane.yaml"
