#!/usr/bin/env bash
# `make run`: the local test receiver in the background, the agent in the
# foreground with dev/kelvane.yaml. Stopping the agent (Ctrl-C) stops the
# receiver too.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-build}
[[ "$build" = /* ]] || build="$root/$build"
port=${2:-18126}
state=$(mktemp -d -t kelvane-dev.XXXXXX)

/usr/bin/python3 "$root/tools/test_receiver.py" --port "$port" --state-dir "$state/receiver" \
  --port-file "$state/receiver.port" &
receiver=$!
trap 'kill $receiver 2>/dev/null || true; wait $receiver 2>/dev/null || true' EXIT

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

echo "test receiver on http://127.0.0.1:$port (records in $state/receiver)"
export KEL_KEL_URL="http://127.0.0.1:$port"
# The six system checks of dev/conf.d (no NTP check: it would ask public servers).
export KEL_CONFD_PATH="${KEL_CONFD_PATH:-$root/dev/conf.d}"
# The dependent services of a development run live in the run's own folder.
export KELVANE_SERVICE_ROOT="${KELVANE_SERVICE_ROOT:-$state/services}"
"$build/bin/agent" run -c "$root/dev/kelvane.yaml"
