#!/usr/bin/env bash
# Builds the fuzz targets with clang-19, libFuzzer, ASan and UBSan in their
# own build folder and runs each for a while, starting from its seed corpus
# in the tree. A finding stops that target's run and is kept under
# <build>/findings/<name>/ (add it to test/fuzz/<name>/corpus/ once fixed).
#
#   scripts/run-fuzz.sh [build-dir] [target...]
#
# Environment: FUZZ_SECONDS (300 per target), FUZZ_MAX_LEN (8192 bytes per
# input), JOBS (nproc), CLANG (clang-19),
# CLANGXX (clang++-19).
set -uo pipefail

SRC=$(cd "$(dirname "$0")/.." && pwd)
BUILD=${1:-build-fuzz}
shift || true
SECONDS_EACH=${FUZZ_SECONDS:-300}
JOBS=${JOBS:-$(nproc)}
CLANG=${CLANG:-clang-19}
CLANGXX=${CLANGXX:-clang++-19}

export CCACHE_BASEDIR="$SRC"
if [[ ! -f "$BUILD/build.ninja" ]]; then
  CC=$CLANG CXX=$CLANGXX cmake -S "$SRC" -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DKELVANE_FUZZ=ON -DKELVANE_SANITIZE=address,undefined \
    -DKELVANE_BUILD_TESTS=OFF -DKELVANE_BUILD_BENCH=OFF || exit 1
fi
cmake --build "$BUILD" -j "$JOBS" --target kelvane_fuzz_all || exit 1

targets=("$@")
if ((${#targets[@]} == 0)); then
  for d in "$SRC"/test/fuzz/*/; do
    name=$(basename "$d")
    [[ -x "$BUILD/fuzz/fuzz_$name" ]] && targets+=("$name")
  done
fi

# Findings' stacks name functions and lines when a symbolizer is found
# (the sanitizers do not look for the unversioned one by themselves).
SYMBOLIZER=$(command -v llvm-symbolizer-19 || command -v llvm-symbolizer || true)
sym=${SYMBOLIZER:+:external_symbolizer_path=$SYMBOLIZER}
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:allocator_may_return_null=1$sym}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1$sym}
failed=()
for name in "${targets[@]}"; do
  work="$BUILD/corpus/$name"
  findings="$BUILD/findings/$name"
  mkdir -p "$work" "$findings"
  dict=()
  [[ -f "$SRC/test/fuzz/$name/fuzz.dict" ]] && dict=(-dict="$SRC/test/fuzz/$name/fuzz.dict")
  echo "== fuzz_$name for ${SECONDS_EACH}s"
  if ! "$BUILD/fuzz/fuzz_$name" "$work" "$SRC/test/fuzz/$name/corpus" "${dict[@]}" \
      -max_total_time="$SECONDS_EACH" -rss_limit_mb=2048 -max_len=${FUZZ_MAX_LEN:-8192} -timeout=10 \
      -artifact_prefix="$findings/" -print_final_stats=1 2>"$BUILD/fuzz-$name.log"; then
    failed+=("$name")
    tail -n 40 "$BUILD/fuzz-$name.log"
  else
    grep -E "^(stat::number_of_executed_units|stat::peak_rss_mb)" "$BUILD/fuzz-$name.log" || true
  fi
done

if ((${#failed[@]} > 0)); then
  echo "findings in: ${failed[*]} (see $BUILD/findings/)" >&2
  exit 1
fi
echo "no findings"
