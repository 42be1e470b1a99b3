#!/usr/bin/env bash
# The peer benchmarks for two builds side by side: the checkout's build (new)
# and a build of BASE (old), a commit. Run it before landing a change to a
# hot path, with BASE the commit the change starts from.
#
#   bench/pair.sh BASE [benchmark...]
#   bench/pair.sh HEAD~1 statsd            # e.g. the last commit's cost on statsd
#   ROUNDS=6 bench/pair.sh 159e2c4 statsd logs
#
# Benchmarks (unset: all): statsd (the shapes of STATSD_SHAPES of
# bench/statsd_peers.sh, the agent and the paced null receiver's floor, in
# clock ticks and in run time, and the agent's wake-ups a second; a
# drop in one shape voids the round, so name the one you judge),
# statsd-burst (bench/statsd_burst.sh, the agent alone, one run of it a
# round: its socket's drops and its CPU under a client's bursts, right after
# start and after an idle time, at the default socket buffer),
# logs (bench/logs_peers.sh, the agent alone), spanhub
# (bench/spanhub_load.sh), hostchecks (bench/hostchecks_peers.sh, the agent
# alone), python and python-gauges (bench/python_checks.sh empty and gauges,
# the agent alone), cluster (the cluster checks' benchmarks of
# kelvane-bench: the kube-state check's warm and cold runs, the API server
# check's event bundling; CPU time, the median of CLUSTER_REPETITIONS).
#
# BASE is built in a git worktree of its own beside the checkout's build,
# build-pair/<commit>/ (its build in build-pair/<commit>/build), with the
# shared ccache, so that only what changed since BASE compiles again; the
# checkout's build (BUILD, default build/) is brought up to date too. Each
# benchmark then runs ROUNDS times for both builds at once, each on its own
# half of the processors this script may use (the first one stays for the
# scripts), the halves swapped from one round to the next: both builds see
# the same minute of a shared machine. The load tools (statsd load and null
# receiver) come from the checkout's build for both sides: the same inputs.
#
# For each figure it prints every round's old and new values, then the ratio
# new / old: the median of the rounds' ratios with their spread (lowest and
# highest), "no change shown" when the spread covers 1, and which way is
# better. A round whose run is void (drops, unequal work) or failed is
# left out and said so.
#
# Environment: ROUNDS (4), BUILD (build), PAIR_DIR (build-pair),
# JOBS (ninja's -j; unset: ninja's default), KEEP_OUTPUT (set: the runs'
# outputs are kept and named at the end), STATSD_SECONDS (20),
# STATSD_SHAPES ("untagged-1 untagged-20 tagged-20"), LOGS_LINES (300000),
# SPANHUB_SECONDS (15), HOSTCHECKS_SECONDS (30),
# HOSTCHECKS_INTERVAL_MS (200: more rounds than at 1 s, for CPU ticks of
# 10 ms to resolve the figure),
# PYTHON_SECONDS (15), CLUSTER_REPETITIONS (5), STATSD_SO_RCVBUF (4194304:
# both agents' receive buffer, so that a shared machine's scheduling delays
# drop nothing), STATSD_BURST_PACES (100000: the paces within a burst),
# STATSD_BURST_IDLE (65: the seconds without traffic before the second run);
# SIDE_NICE reaches bench/statsd_burst.sh as it is (both builds at that nice
# value).
set -euo pipefail
ROOT=$(cd "$(dirname "$0")/.." && pwd)
[[ $# -ge 1 ]] || { sed -n '2,/^set -euo/p' "$0" | sed '$d; s/^# \{0,1\}//' >&2; exit 2; }
BASE=$1
shift
ALL=(statsd statsd-burst logs spanhub hostchecks python python-gauges cluster)
BENCHES=("$@")
[[ ${#BENCHES[@]} -gt 0 ]] || BENCHES=("${ALL[@]}")
for b in "${BENCHES[@]}"; do
  [[ " ${ALL[*]} " == *" $b "* ]] || { echo "unknown benchmark $b (${ALL[*]})" >&2; exit 2; }
done
ROUNDS=${ROUNDS:-4}
export -n ROUNDS  # the pair's rounds are its own: no benchmark script sees them
BUILD=${BUILD:-$ROOT/build}
[[ $BUILD = /* ]] || BUILD=$ROOT/$BUILD
PAIR_DIR=${PAIR_DIR:-$ROOT/build-pair}
[[ $PAIR_DIR = /* ]] || PAIR_DIR=$ROOT/$PAIR_DIR
export CCACHE_DIR=${CCACHE_DIR:-$HOME/.cache/ccache}

sha=$(git -C "$ROOT" rev-parse --verify --quiet "$BASE^{commit}") || { echo "no commit $BASE" >&2; exit 2; }
short=${sha:0:12}
OLD_SRC=$PAIR_DIR/$short
OLD=$OLD_SRC/build

# ---- the builds ----
targets=()
want() { [[ " ${BENCHES[*]} " == *" $1 "* ]]; }
{ want statsd || want statsd-burst || want logs || want python || want python-gauges; } && targets+=(agent)
{ want python || want python-gauges; } && targets+=(kelvane_runbridge_three)
want spanhub && targets+=(spanhub)
want hostchecks && targets+=(kelvane-hostchecks-runner)
want cluster && targets+=(kelvane-bench)
new_targets=("${targets[@]}")
{ want statsd || want statsd-burst; } && new_targets+=(kelvane-statsd-load kelvane-statsd-null)
jobs=()
[[ -n ${JOBS:-} ]] && jobs=(-j "$JOBS")

if [[ ! -e $OLD_SRC/.git ]]; then
  mkdir -p "$PAIR_DIR"
  git -C "$ROOT" worktree add --detach "$OLD_SRC" "$sha" >/dev/null
fi
[[ $(git -C "$OLD_SRC" rev-parse HEAD) == "$sha" ]] || { echo "$OLD_SRC is not at $sha" >&2; exit 2; }
[[ -f $OLD/build.ninja ]] || cmake -S "$OLD_SRC" -B "$OLD" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >"$PAIR_DIR/$short.cmake.log"
echo "building old ($short) in $OLD: ${targets[*]}"
CCACHE_BASEDIR=$OLD_SRC ninja -C "$OLD" "${jobs[@]}" "${targets[@]}" >"$PAIR_DIR/$short.build.log" 2>&1 ||
  { tail -30 "$PAIR_DIR/$short.build.log" >&2; exit 1; }
echo "building new ($(git -C "$ROOT" rev-parse --short=12 HEAD)$(git -C "$ROOT" diff --quiet HEAD || echo ' with changes')) in $BUILD"
CCACHE_BASEDIR=$ROOT ninja -C "$BUILD" "${jobs[@]}" "${new_targets[@]}" >"$PAIR_DIR/new.build.log" 2>&1 ||
  { tail -30 "$PAIR_DIR/new.build.log" >&2; exit 1; }

# ---- the processors: two halves, each with its side's and its load's ----
mapfile -t cpus < <(taskset -cp $$ | sed 's/.*: //' | tr ',' '\n' |
  awk -F- '{ if (NF == 2) for (i = $1; i <= $2; i++) print i; else print $1 }')
if ((${#cpus[@]} < 5)); then
  echo "void: ${#cpus[@]} processors; two builds side by side need 5 or more" >&2
  exit 1
fi
half=$(((${#cpus[@]} - 1) / 2))
nside=$((half * 2 / 3))
((nside >= 1)) || nside=1
list() { local IFS=,; echo "${cpus[*]:$1:$2}"; }
HALF_ALL=("$(list 1 "$half")" "$(list $((1 + half)) "$half")")
HALF_SIDE=("$(list 1 "$nside")" "$(list $((1 + half)) "$nside")")
HALF_LOAD=("$(list $((1 + nside)) $((half - nside)))" "$(list $((1 + half + nside)) $((half - nside)))")

OUT=$(mktemp -d -t kelvane-pair.XXXXXX)
cleanup() { [[ -n ${KEEP_OUTPUT:-} ]] && echo "outputs kept in $OUT" >&2 || rm -rf "$OUT"; }
trap cleanup EXIT

# run_one <bench> <old|new> <half> <out>: one benchmark run of one build on
# one half of the processors (all of the run's processes stay on it).
run_one() {
  local bench=$1 which=$2 h=$3 out=$4 build agent
  build=$OLD
  [[ $which == new ]] && build=$BUILD
  agent=$build/bin/agent
  local env=(SIDE_CPUS="${HALF_SIDE[$h]}" LOAD_CPUS="${HALF_LOAD[$h]}" HELPER_CPUS="${HALF_LOAD[$h]}")
  local pin=(taskset -c "${HALF_ALL[$h]}")
  case $bench in
    statsd)
      # Ports of the half: both builds run at once.
      env "${env[@]}" AGENT="$agent" SIDES="agent paced" AGENT_SO_RCVBUF="${STATSD_SO_RCVBUF:-4194304}" SHAPES="${STATSD_SHAPES:-untagged-1 untagged-20 tagged-20}" LADDER_STEPS=0 \
        RUN_SECONDS="${STATSD_SECONDS:-20}" AGENT_PORT=$((18225 + 10 * h)) NULL_PORT=$((18227 + 10 * h)) \
        "${pin[@]}" bash "$ROOT/bench/statsd_peers.sh" "$BUILD" ;;
    statsd-burst)
      env "${env[@]}" AGENT="$agent" SIDES=agent ROUNDS=1 PACES="${STATSD_BURST_PACES:-100000}" \
        IDLE_SECONDS="${STATSD_BURST_IDLE:-65}" AGENT_PORT=$((18235 + 10 * h)) \
        "${pin[@]}" bash "$ROOT/bench/statsd_burst.sh" "$BUILD" ;;
    logs)
      env "${env[@]}" AGENT="$agent" RSYSLOG_SIDE=0 ROUNDS=1 LINES="${LOGS_LINES:-300000}" \
        "${pin[@]}" bash "$ROOT/bench/logs_peers.sh" "$BUILD" ;;
    spanhub)
      env "${env[@]}" SPANHUB="$build/bin/spanhub" NGINX_ALONE=0 \
        "${pin[@]}" bash "$ROOT/bench/spanhub_load.sh" "$BUILD" "${SPANHUB_SECONDS:-15}" ;;
    hostchecks)
      env AGENT_ONLY=1 RUNNER="$build/bin/kelvane-hostchecks-runner" DURATION="${HOSTCHECKS_SECONDS:-30}" \
        INTERVAL_MS="${HOSTCHECKS_INTERVAL_MS:-200}" \
        "${pin[@]}" bash "$ROOT/bench/hostchecks_peers.sh" "$BUILD" ;;
    python | python-gauges)
      local mode=empty
      [[ $bench == python-gauges ]] && mode=gauges
      env AGENT_ONLY=1 AGENT="$agent" RUN_SECONDS="${PYTHON_SECONDS:-15}" \
        "${pin[@]}" bash "$ROOT/bench/python_checks.sh" "$build" "$mode" ;;
    cluster)
      taskset -c "${HALF_SIDE[$h]}" "$build/bin/kelvane-bench" \
        --benchmark_filter='^BM_(KSM_Run(Warm|Cold)|KubeEvents_Bundle)$' \
        --benchmark_repetitions="${CLUSTER_REPETITIONS:-5}" --benchmark_report_aggregates_only=true ;;
  esac >"$out" 2>&1
}

# figures <bench> <out>: "<name> <value> <lower|higher>" lines of one run.
figures() {
  local bench=$1 out=$2
  case $bench in
    statsd)
      awk '
        ($1 == "agent" || $1 == "paced") && /CPU-s per million/ {
          s = $2; side = $1; seen[s] = 1
          for (i = 1; i <= NF; i++) {
            if ($i == "CPU-s" && $(i + 1) == "per") c[side, s] = $(i - 1)
            if ($i == "time") r[side, s] = $(i + 1)
            if ($i == "wake-ups/s)") w[side, s] = $(i - 1)
          }
        }
        END {
          for (s in seen) {
            if (!(("agent", s) in c)) continue
            unit = (s == "tagged-20") ? "us-per-metric" : "CPU-s/M"
            printf "statsd-%s-agent(%s) %s lower\n", s, unit, c["agent", s]
            if (("paced", s) in c) printf "statsd-%s-above-floor(CPU-s/M) %.3f lower\n", s, c["agent", s] - c["paced", s]
            if (("agent", s) in r) {
              printf "statsd-%s-agent-run-time(CPU-s/M) %s lower\n", s, r["agent", s]
              if (("paced", s) in r) printf "statsd-%s-above-floor-run-time(CPU-s/M) %.3f lower\n", s, r["agent", s] - r["paced", s]
              printf "statsd-%s-agent-wake-ups/s %s lower\n", s, w["agent", s]
            }
          }
        }' "$out" | sort ;;
    statsd-burst)
      awk '$1 == "agent" && $3 == "after" {
        for (i = 1; i <= NF; i++) { if ($i == "drops") d = $(i + 1); if ($i == "CPU-s") c = $(i - 1) }
        printf "statsd-burst-%s-after-%s-drops %s lower\n", $2, $4, d
        printf "statsd-burst-%s-after-%s-CPU-s %s lower\n", $2, $4, c
      }' "$out" ;;
    logs) grep -oP '^round 1 agent .* \K[0-9]+(?= lines per CPU-second)' "$out" | sed 's/^/logs-lines-per-CPU-s /; s/$/ higher/' ;;
    spanhub) grep -oP '[0-9]+(?= spans per CPU-second)' "$out" | sed 's/^/spanhub-spans-per-CPU-s /; s/$/ higher/' ;;
    hostchecks) grep -oP '^agent: +\K[0-9.]+(?= CPU-s per 1000 rounds)' "$out" | sed 's/^/hostchecks-CPU-s-per-1000-rounds /; s/$/ lower/' ;;
    python | python-gauges) grep -oP '^ +agent +\K[0-9.]+(?= µs CPU per run)' "$out" | sed "s/^/$bench-us-per-run /; s/\$/ lower/" ;;
    cluster)
      awk '$1 ~ /^BM_.*_median$/ { n = $1; sub(/^BM_/, "", n); sub(/_median$/, "", n)
        printf "cluster-%s-CPU(%s) %s lower\n", n, $5, $4 }' "$out" ;;
  esac
}

echo "old: $short ($OLD), new: $BUILD; $ROUNDS rounds; halves ${HALF_ALL[0]} and ${HALF_ALL[1]}" \
  "(sides on ${HALF_SIDE[0]} / ${HALF_SIDE[1]}); $(cut -d' ' -f1-3 /proc/loadavg) load, $(nproc) processors"
source "$ROOT/bench/build_info.sh"
print_build_info "$OLD" old
print_build_info "$BUILD" new
declare -A VALS  # VALS[<figure>,<old|new>]="v1 v2 ..." by round, "-" for a void round
declare -A BETTER
FIGS=()
VOIDS=()
for bench in "${BENCHES[@]}"; do
  for r in $(seq 1 "$ROUNDS"); do
    ho=$(((r + 1) % 2)) hn=$((r % 2))
    run_one "$bench" old "$ho" "$OUT/$bench.$r.old" &
    po=$!
    run_one "$bench" new "$hn" "$OUT/$bench.$r.new" &
    pn=$!
    ro=0 rn=0
    wait "$po" || ro=$?
    wait "$pn" || rn=$?
    line="$bench round $r:"
    round_void=""
    for which in old new; do
      rc=$ro
      [[ $which == new ]] && rc=$rn
      if ((rc == 2)) || grep -q '^VOID' "$OUT/$bench.$r.$which"; then
        round_void+=" $which void ($(grep -m1 '^VOID' "$OUT/$bench.$r.$which" || echo "exit 2"))"
      elif ((rc != 0 && rc != 1)) || [[ -z $(figures "$bench" "$OUT/$bench.$r.$which") ]]; then
        round_void+=" $which failed (exit $rc: $(tail -1 "$OUT/$bench.$r.$which"))"
      fi
    done
    if [[ -n $round_void ]]; then
      VOIDS+=("$bench round $r:$round_void")
      echo "$line left out:$round_void"
      continue
    fi
    while read -r name value better; do
      [[ " ${FIGS[*]} " == *" $name "* ]] || FIGS+=("$name")
      BETTER[$name]=$better
      VALS[$name,old]+="$value "
      line+=" $name old $value"
      nv=$(figures "$bench" "$OUT/$bench.$r.new" | awk -v n="$name" '$1 == n {print $2}')
      VALS[$name,new]+="${nv:-0} "
      line+=" new ${nv:-0};"
    done < <(figures "$bench" "$OUT/$bench.$r.old")
    echo "$line"
  done
done

echo
echo "=== new / old, median of the rounds [lowest, highest] ($(cut -d' ' -f1-3 /proc/loadavg) load at the end) ==="
for name in "${FIGS[@]}"; do
  awk -v name="$name" -v better="${BETTER[$name]}" -v olds="${VALS[$name,old]}" -v news="${VALS[$name,new]}" '
    function median(a, n,   i, j, t) {
      for (i = 2; i <= n; i++) for (j = i; j > 1 && a[j - 1] > a[j]; j--) { t = a[j]; a[j] = a[j - 1]; a[j - 1] = t }
      return (n % 2) ? a[(n + 1) / 2] : (a[n / 2] + a[n / 2 + 1]) / 2
    }
    BEGIN {
      n = split(olds, o, " "); split(news, w, " ")
      k = 0
      for (i = 1; i <= n; i++) if (o[i] > 0) { r[++k] = w[i] / o[i]; oo[k] = o[i]; ww[k] = w[i] }
      if (k == 0) { printf "%-44s no figures\n", name; exit }
      lo = r[1]; hi = r[1]
      for (i = 2; i <= k; i++) { if (r[i] < lo) lo = r[i]; if (r[i] > hi) hi = r[i] }
      m = median(r, k); mo = median(oo, k); mn = median(ww, k)
      verdict = (lo <= 1 && hi >= 1) ? "no change shown" : \
        (((m < 1) == (better == "lower")) ? "better" : "WORSE")
      printf "%-44s old %10.4g  new %10.4g  new/old %.3f [%.3f, %.3f] over %d rounds: %s (%s is better)\n", \
        name, mo, mn, m, lo, hi, k, verdict, better
    }'
done
if [[ ${#VOIDS[@]} -gt 0 ]]; then
  echo
  echo "rounds left out:"
  printf '  %s\n' "${VOIDS[@]}"
fi
if awk -v l="$(cut -d' ' -f1 /proc/loadavg)" -v n="$(nproc)" 'BEGIN {exit !(l > n / 2)}'; then
  echo "note: the machine is busy (load average above half its processors): trust the ratios, not the absolute figures"
fi
