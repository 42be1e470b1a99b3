#!/usr/bin/env bash
# The tray program at rest: on a private X server (Xvfb) with a
# notification area (trayer), the time from starting `lumora` to its icon
# showing (xdotool), then its resident memory (VmRSS, VmHWM) and the CPU
# it takes while idle over the given seconds (utime + stime from
# /proc/<pid>/stat), given per minute; its threads by name.
#
#   bench/lumora_idle.sh [build-dir] [seconds]    # targets: icon within 1 s, RSS <= 40 MB, < 0.1 CPU-s per minute
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-build}
source "$(dirname "${BASH_SOURCE[0]}")/build_info.sh"
print_build_info "$build"
[[ "$build" = /* ]] || build="$root/$build"
idle_s=${2:-60}
lumora="$build/bin/lumora"
[[ -x "$lumora" ]] || { echo "no lumora binary at $lumora" >&2; exit 1; }
for t in Xvfb trayer xdotool; do command -v "$t" >/dev/null || { echo "needs $t" >&2; exit 1; }; done

dir=$(mktemp -d -t kelvane-lumora.XXXXXX)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  for p in "${pids[@]}"; do wait "$p" 2>/dev/null || true; done
  rm -rf "$dir"
}
trap cleanup EXIT

# The X server tells its display number on a descriptor of ours.
exec {fd}<> <(:)
Xvfb -displayfd "$fd" -screen 0 1024x768x24 -nolisten tcp > "$dir/xvfb.log" 2>&1 &
pids+=($!)
read -r -t 20 number <&"$fd" || { echo "Xvfb gave no display" >&2; exit 1; }
export DISPLAY=":$number"
trayer --edge top --align left --widthtype request > "$dir/trayer.log" 2>&1 &
pids+=($!)
for _ in $(seq 200); do xdotool search --onlyvisible --class trayer >/dev/null 2>&1 && break; sleep 0.05; done

# Its own configuration root, log folder and runtime folder.
key="$dir/registry/hkey_local_machine/software/kelvane/kelvane agent"
mkdir -p "$key" "$dir/conf" "$dir/xdg"
chmod 700 "$dir/xdg"
printf '{"configroot": {"type": 1, "data": "%s/conf"}}\n' "$dir" > "$key/values.json"
export KELVANE_REGISTRY_ROOT="$dir/registry" KELVANE_SERVICE_ROOT="$dir/services" XDG_RUNTIME_DIR="$dir/xdg"

start=$(date +%s.%N)
"$lumora" > "$dir/lumora.out" 2>&1 &
pid=$!
pids+=("$pid")
icon=""
for _ in $(seq 400); do
  icon=$(xdotool search --onlyvisible --class lumora 2>/dev/null | head -1 || true)
  [[ -n $icon ]] && break
  kill -0 "$pid" 2>/dev/null || { echo "lumora ended:" >&2; cat "$dir/lumora.out" >&2; exit 1; }
  sleep 0.01
done
[[ -n $icon ]] || { echo "no icon within 4 s" >&2; exit 1; }
shown=$(date +%s.%N)

ticks() { awk '{print $14 + $15}' "/proc/$pid/stat"; }
hz=$(getconf CLK_TCK)
sleep 2  # past the start-up
before=$(ticks)
sleep "$idle_s"
after=$(ticks)

echo "icon shown:     $(echo "($shown - $start) * 1000" | bc | cut -d. -f1) ms after start"
grep -E '^(VmRSS|VmHWM)' "/proc/$pid/status" | sed 's/^/  /'
printf 'idle CPU:       %.3f CPU-s per minute (%d ticks over %d s)\n' \
  "$(echo "($after - $before) / $hz * 60 / $idle_s" | bc -l)" "$((after - before))" "$idle_s"
echo "threads:        $(cat /proc/$pid/task/*/comm | sort | uniq -c | awk '{printf "%s%s×%s", sep, $2, $1; sep=", "}')"
