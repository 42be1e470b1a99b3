#!/usr/bin/env bash
# `make run`: the local test receiver in the background, the agent in the
# foreground. Stopping the agent (Ctrl-C) stops the receiver too.
set -euo pipefail
build=${1:-build}
port=${2:-18126}
root=$(cd "$(dirname "$0")/.." && pwd)
state=$(mktemp -d -t kelvane-dev.XXXXXX)

/usr/bin/python3 "$root/tools/test_receiver.py" --port "$port" --state-dir "$state/receiver" &
receiver=$!
trap 'kill $receiver 2>/dev/null || true; wait $receiver 2>/dev/null || true' EXIT

echo "test receiver on http://127.0.0.1:$port (records in $state/receiver)"
export KEL_KEL_URL="http://127.0.0.1:$port"
"$root/$build/bin/agent" version
