#!/usr/bin/env bash
# Two spanhub builds under bench/spanhub_load.sh at the same time, each with
# its own wrk and nginx on its own processors, the halves swapped from one
# round to the next. On a shared or virtual machine the figure of one build
# moves by a fifth from one minute to the next; run side by side, both
# builds see the same minute, and the ratio of their figures is what the
# comparison reads (two copies of one build come out within about 3%).
# Each round prints both builds' spans per CPU-second and A / B; the end,
# the median ratio.
#
#   bench/spanhub_load_pair.sh build-a build-b [seconds] [rounds]
#   # e.g. A with the span interpreter, B a build with Options::Interpret unset
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
[[ $# -ge 2 ]] || { echo "usage: $0 build-a build-b [seconds] [rounds]" >&2; exit 2; }
abs() { [[ "$1" = /* ]] && echo "$1" || echo "$PWD/$1"; }
a=$(abs "$1")
b=$(abs "$2")
source "$root/bench/build_info.sh"
print_build_info "$a" A
print_build_info "$b" B
secs=${3:-15}
rounds=${4:-4}

# Two halves of what this process may run on, each with two thirds for
# spanhub and a third for wrk and nginx; the first processor stays for the
# scripts and the rest of the machine.
mapfile -t cpus < <(taskset -cp $$ | sed 's/.*: //' | tr ',' '\n' |
  awk -F- '{ if (NF == 2) for (i = $1; i <= $2; i++) print i; else print $1 }')
if (( ${#cpus[@]} < 7 )); then
  echo "void: ${#cpus[@]} processors; two loads side by side need 7 or more" >&2
  exit 1
fi
half=$(( (${#cpus[@]} - 1) / 2 ))
side=$(( half * 2 / 3 ))
list() { local IFS=,; echo "${cpus[*]:$1:$2}"; }
side1=$(list 1 "$side");                load1=$(list $((1 + side)) $((half - side)))
side2=$(list $((1 + half)) "$side");    load2=$(list $((1 + half + side)) $((half - side)))

out=$(mktemp -d -t kelvane-spanhub-pair.XXXXXX)
trap 'rm -rf "$out"' EXIT
figure() { grep -oP '[0-9]+(?= spans per CPU-second)' "$1" || echo 0; }
ratios=()
for r in $(seq 1 "$rounds"); do
  if (( r % 2 )); then sa=$side1 la=$load1 sb=$side2 lb=$load2; else sa=$side2 la=$load2 sb=$side1 lb=$load1; fi
  SIDE_CPUS=$sa LOAD_CPUS=$la NGINX_ALONE=0 bash "$root/bench/spanhub_load.sh" "$a" "$secs" > "$out/a.txt" 2>&1 &
  pa=$!
  SIDE_CPUS=$sb LOAD_CPUS=$lb NGINX_ALONE=0 bash "$root/bench/spanhub_load.sh" "$b" "$secs" > "$out/b.txt" 2>&1 &
  pb=$!
  # Both runs end before either is judged, so that none is left running.
  ra=0 rb=0
  wait "$pa" || ra=$?
  wait "$pb" || rb=$?
  (( ra == 0 )) || { echo "build A's run failed:" >&2; cat "$out/a.txt" >&2; exit 1; }
  (( rb == 0 )) || { echo "build B's run failed:" >&2; cat "$out/b.txt" >&2; exit 1; }
  fa=$(figure "$out/a.txt")
  fb=$(figure "$out/b.txt")
  ratio=$(awk -v x="$fa" -v y="$fb" 'BEGIN { printf "%.3f", (y > 0) ? x / y : 0 }')
  ratios+=("$ratio")
  echo "round $r: A on $sa: $fa, B on $sb: $fb spans per CPU-second; A / B $ratio" \
    "(peak RSS $(grep -oP 'peak \K[0-9]+' "$out/a.txt") and $(grep -oP 'peak \K[0-9]+' "$out/b.txt") MB)"
done
printf '%s\n' "${ratios[@]}" | sort -n | awk '{ v[NR] = $1 } END {
  m = (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2
  printf "A / B: median %.3f of %d rounds (%.1f%% %s)\n", m, NR, (m < 1 ? 1 - m : m - 1) * 100, (m < 1 ? "below" : "above")
}'
