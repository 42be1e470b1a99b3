#!/usr/bin/env bash
# `agent flare --local` over 100 MB of log files against `zip -q -r -6` of
# the same folder: wall time (target at most 1.3 times zip's) and peak RSS
# of the flare (target at most 40 MB: the logs are streamed, never held).
#
#   bench/flare_local.sh [build-dir]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-build}
source "$(dirname "${BASH_SOURCE[0]}")/build_info.sh"
print_build_info "$build"
[[ "$build" = /* ]] || build="$root/$build"
agent="$build/bin/agent"
[[ -x "$agent" ]] || { echo "no agent binary at $agent" >&2; exit 1; }
command -v zip > /dev/null || { echo "zip is not installed (apt-get install zip)" >&2; exit 1; }

dir=$(mktemp -d -t kelvane-flare.XXXXXX)
trap 'rm -rf "$dir"' EXIT
mkdir -p "$dir/logs" "$dir/out"
free_port() { /usr/bin/python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
cat > "$dir/kelvane.yaml" <<YAML
hostname: bench-host
api_key: 00000000000000000000000000000000
cloud_provider_metadata: []
kel_url: http://127.0.0.1:9
log_file: $dir/logs/agent.log
run_path: $dir
expvar_port: "$(free_port)"
cmd_port: $(free_port)
apm_config:
  receiver_port: $(free_port)
YAML
# Ten rolled files of 10 MB of agent-like lines, a few with secrets.
/usr/bin/python3 - "$dir/logs" <<'PY'
import os, random, sys
random.seed(7)
words = ["collector", "check", "forwarder", "transaction", "flushed", "series", "payload", "zepstatsd", "ok"]
for i in range(10):
    name = "agent.log" if i == 0 else f"agent.log.{i}"
    with open(os.path.join(sys.argv[1], name), "w") as f:
        n = 0
        while n < 10 * 1024 * 1024:
            line = (f"2024-03-05 14:07:{n % 60:02d} UTC | CORE | INFO | (pkg/collector/worker.go:{n % 900}) | "
                    + " ".join(random.choice(words) for _ in range(12)))
            if n % 97 == 0:
                line += " api_key: 0123456789abcdef0123456789abcdef"
            f.write(line + "\n")
            n += len(line) + 1
PY

timed() {  # prints "<seconds> <max RSS in KB>"
  /usr/bin/time -f "%e %M" -o "$dir/time" "$@" > /dev/null 2>&1
  cat "$dir/time"
}
read -r zip_s zip_kb < <(cd "$dir" && timed zip -q -r -6 "$dir/ref.zip" logs)
read -r flare_s flare_kb < <(TMPDIR="$dir/out" timed "$agent" -c "$dir" flare --local -e bench@example.com < /dev/null)
ls "$dir/out"/zephrel-agent-*.zip > /dev/null
ratio=$(/usr/bin/python3 -c "print(f'{$flare_s / max($zip_s, 0.01):.2f}')")
echo "zip -6:              ${zip_s} s, ${zip_kb} KB peak RSS"
echo "agent flare --local: ${flare_s} s, ${flare_kb} KB peak RSS"
echo "wall time ratio ${ratio} (target <= 1.3); peak RSS $((flare_kb / 1024)) MB (target <= 40 MB)"
