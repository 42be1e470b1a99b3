#!/usr/bin/env bash
# A client command of `agent` against the agent that `make run` started:
# the same configuration and the run's environment (its token, registry and
# service folders), e.g.
#
#   scripts/dev-agent.sh status
#   scripts/dev-agent.sh config get log_level
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
env_file="${KELVANE_DEV_STATE:-$root/.dev-state}/env"
if [[ ! -s "$env_file" ]]; then
  echo "no make run agent: start it with \`make run\`" >&2
  exit 1
fi
# shellcheck disable=SC1090
source "$env_file"
exec "${AGENT_BUILD:-$root/build}/bin/agent" -c "$root/dev/kelvane.yaml" "$@"
