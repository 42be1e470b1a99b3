#!/usr/bin/env bash
# `agent integration freeze` against the bare `python3 -mpip list
# --format=freeze` it runs, in the same Python environment (a venv laid
# out as the agent ships it, Debian's pip, two integration packages
# installed from local wheels). Median wall time of 11 runs each.
#
#   bench/integration_freeze.sh [BUILD_DIR]
set -euo pipefail
ROOT=$(cd "$(dirname "$0")/.." && pwd)
BUILD=${1:-$ROOT/build}
source "$(dirname "${BASH_SOURCE[0]}")/build_info.sh"
print_build_info "$BUILD"
TMP=$(mktemp -d)
trap 'rm -rf "$TMP"' EXIT
mkdir -p "$TMP/opt/bin" "$TMP/etc/conf.d"
ln "$BUILD/bin/agent" "$TMP/opt/bin/agent" 2>/dev/null || cp "$BUILD/bin/agent" "$TMP/opt/bin/agent"
: > "$TMP/opt/requirements-agent-release.txt"
: > "$TMP/opt/final_constraints-py3.txt"
printf 'confd_path: %s\ncloud_provider_metadata: []\n' "$TMP/etc/conf.d" > "$TMP/etc/kelvane.yaml"
python3 -m venv --system-site-packages --without-pip "$TMP/opt/embedded3"
PY=$TMP/opt/embedded3/bin/python3
python3 - "$TMP" <<'PYW'
import sys, zipfile
tmp = sys.argv[1]
for name in ("foo", "bar"):
    dist = f"kelvane_{name}-1.0.0"
    with zipfile.ZipFile(f"{tmp}/{dist}-py3-none-any.whl", "w") as z:
        z.writestr(f"kelvane_checks/{name}/__init__.py", "")
        z.writestr(f"kelvane_checks/{name}/data/conf.yaml.example", "instances: [{}]\n")
        z.writestr(f"{dist}.dist-info/METADATA",
                   f"Metadata-Version: 2.1\nName: kelvane-{name}\nVersion: 1.0.0\nRequires-Dist: kelvane-checks-base\n")
        z.writestr(f"{dist}.dist-info/WHEEL", "Wheel-Version: 1.0\nRoot-Is-Purelib: true\nTag: py3-none-any\n")
        z.writestr(f"{dist}.dist-info/RECORD", "")
PYW
for name in foo bar; do
  "$TMP/opt/bin/agent" -n -c "$TMP/etc" integration install -w "$TMP/kelvane_${name}-1.0.0-py3-none-any.whl" > /dev/null
done
median_ms() {
  python3 - "$@" <<'PYM'
import statistics, subprocess, sys, time
times = []
for _ in range(11):
    t = time.perf_counter()
    subprocess.run(sys.argv[1:], capture_output=True, check=True)
    times.append((time.perf_counter() - t) * 1000)
print(f"{statistics.median(times):.0f}")
PYM
}
ours=$(median_ms "$TMP/opt/bin/agent" -n -c "$TMP/etc" integration freeze)
peer=$(median_ms "$PY" -mpip list --format=freeze --disable-pip-version-check)
ratio=$(awk -v a="$ours" -v b="$peer" 'BEGIN {printf "%.2f", a / b}')
echo "integration freeze: agent ${ours} ms, bare pip list ${peer} ms (ratio ${ratio}; goal <= 1.2x)"
