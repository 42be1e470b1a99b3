#!/usr/bin/env bash
# `agent secret-helper read DIR` against a Python 3 script doing the same
# work: 1,000 handles of 64-byte files in one request, the JSON answer on
# standard output. Both read the same folder with the same request; the
# figure is the median wall time of 21 runs each.
#
#   bench/secret_helper.sh [BUILD_DIR]
set -euo pipefail
ROOT=$(cd "$(dirname "$0")/.." && pwd)
BUILD=${1:-$ROOT/build}
source "$(dirname "${BASH_SOURCE[0]}")/build_info.sh"
print_build_info "$BUILD"
AGENT=$BUILD/bin/agent
TMP=$(mktemp -d)
trap 'rm -rf "$TMP"' EXIT
mkdir "$TMP/secrets"
python3 - "$TMP" <<'PY'
import json, os, sys
tmp = sys.argv[1]
names = [f"secret-{i:04d}" for i in range(1000)]
for i, n in enumerate(names):
    with open(os.path.join(tmp, "secrets", n), "wb") as f:
        f.write(os.urandom(32).hex().encode())
json.dump({"version": "1.0", "secrets": names}, open(os.path.join(tmp, "request.json"), "w"))
PY
cat > "$TMP/helper.py" <<'PY'
import json, os, sys
folder = os.path.realpath(sys.argv[1])
req = json.load(sys.stdin)
out = {}
for h in req["secrets"]:
    p = os.path.realpath(os.path.join(folder, h))
    if not p.startswith(folder + os.sep):
        out[h] = {"error": "outside"}
        continue
    try:
        fd = os.open(p, os.O_RDONLY | os.O_NONBLOCK | os.O_NOFOLLOW)
        with os.fdopen(fd, "rb") as f:
            out[h] = {"value": f.read(8193).decode()}
    except OSError as e:
        out[h] = {"error": str(e)}
sys.stdout.write(json.dumps(out))
PY
median_ms() {
  python3 - "$@" <<'PY'
import statistics, subprocess, sys, time
cmd, req = sys.argv[1:-1], open(sys.argv[-1], "rb").read()
times = []
expect = None
for _ in range(21):
    t = time.perf_counter()
    out = subprocess.run(cmd, input=req, capture_output=True, check=True).stdout
    times.append((time.perf_counter() - t) * 1000)
print(f"{statistics.median(times):.1f}")
PY
}
ours=$(median_ms "$AGENT" secret-helper read "$TMP/secrets" "$TMP/request.json")
peer=$(median_ms python3 "$TMP/helper.py" "$TMP/secrets" "$TMP/request.json")
# Same answers: every handle resolved by both.
"$AGENT" secret-helper read "$TMP/secrets" < "$TMP/request.json" > "$TMP/ours.json"
python3 "$TMP/helper.py" "$TMP/secrets" < "$TMP/request.json" > "$TMP/peer.json"
python3 - "$TMP/ours.json" "$TMP/peer.json" <<'PY'
import json, sys
a, b = (json.load(open(p)) for p in sys.argv[1:])
assert {k: v["value"] for k, v in a.items()} == {k: v["value"] for k, v in b.items()}, "answers differ"
PY
ratio=$(awk -v a="$ours" -v b="$peer" 'BEGIN {printf "%.2f", a / b}')
echo "secret-helper read, 1000 handles: agent ${ours} ms, python3 ${peer} ms (ratio ${ratio}; goals <= 60 ms, <= 0.5x)"
