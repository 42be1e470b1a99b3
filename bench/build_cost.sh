#!/usr/bin/env bash
# What a clean build costs: a fresh clone of the checkout's HEAD built on
# two pinned cores with ccache off, then a one-file change rebuilt.
#
#   bench/build_cost.sh [rev]            (default: HEAD)
#
# Prints wall and CPU seconds of the clean build (configure excluded), the
# 15 slowest units from .ninja_log, the size of the build folder, and the
# wall time of rebuilding `agent` after touching a widely used source.
#
# Environment: CORES (0,1: the cores to pin to), JOBS (2), WORK (a new
# temporary folder; kept when KEEP=1), TOUCH (pkg/config/config.cpp),
# BUILD_TYPE (the Makefile's default), CMAKE_FLAGS (extra configure flags).
set -euo pipefail

SRC=$(git -C "$(dirname "$0")/.." rev-parse --show-toplevel)
REV=${1:-HEAD}
CORES=${CORES:-0,1}
JOBS=${JOBS:-2}
TOUCH=${TOUCH:-pkg/config/config.cpp}
WORK=${WORK:-$(mktemp -d /tmp/kelvane-build-cost.XXXXXX)}
BUILD_TYPE=${BUILD_TYPE:-$(sed -n 's/^BUILD_TYPE ?= //p' "$SRC/Makefile")}
CMAKE_FLAGS=${CMAKE_FLAGS:-}

cleanup() { [[ ${KEEP:-0} == 1 ]] || rm -rf "$WORK"; }
trap cleanup EXIT

git clone -q "$SRC" "$WORK/src"
git -C "$WORK/src" checkout -q "$REV"
cd "$WORK/src"

# ccache off: the clean build measures the compiler, not the cache.
export CCACHE_DISABLE=1
# shellcheck disable=SC2086
taskset -c "$CORES" cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE="$BUILD_TYPE" $CMAKE_FLAGS >/dev/null

# Wall, user and system seconds of ninja and its children.
TIMEFORMAT='%R %U %S'
read -r wall user sys < <({ time taskset -c "$CORES" ninja -C build -j "$JOBS" >/dev/null; } 2>&1)

echo "rev:            $(git rev-parse --short HEAD) ($(git log -1 --format=%s | cut -c1-60))"
echo "build type:     $BUILD_TYPE $CMAKE_FLAGS"
source "$SRC/bench/build_info.sh"
print_build_info "$PWD/build"
echo "cores:          $CORES, ninja -j$JOBS, ccache off"
echo "sources:        $(git ls-files '*.cpp' '*.h' | xargs cat | wc -l) lines of C++, $(ninja -C build -t commands | grep -c ' -c ') units"
printf 'clean build:    %.0f s wall, %.0f CPU-s\n' "$wall" "$(echo "$user + $sys" | bc)"
echo "build folder:   $(du -sh build | cut -f1) ($(du -sb build | cut -f1) bytes)"
if [[ -x build/bin/agent ]]; then
  echo "bin/agent:      $(du -h build/bin/agent | cut -f1) (text $(size -A build/bin/agent | awk '$1==".text"{printf "%.1f MB", $2/1e6}'))"
fi
echo "slowest units (s):"
# .ninja_log: start ms, end ms, mtime, output, hash.
awk -F'\t' 'NR>1 && $4 ~ /\.o$/ {printf "%8.1f  %s\n", ($2-$1)/1000, $4}' build/.ninja_log |
  sort -rn | sed -n 1,15p  # sed reads it all: no broken pipe for sort under pipefail
echo "compile CPU by kind (s, from .ninja_log spans):"
awk -F'\t' 'NR>1 {t=($2-$1)/1000; if ($4 ~ /\.gch$/) pch+=t; else if ($4 ~ /_test\.cpp\.o$|_test\.dir\//) tests+=t; else if ($4 ~ /\.o$/) code+=t; else link+=t}
  END {printf "  code %.0f, tests %.0f, pch %.0f, link and other %.0f\n", code, tests, pch, link}' build/.ninja_log

# The tray program's share: its units (cmd/lumora, the Qt ones among them,
# and its tests), the platform stand-ins only it uses, and its link.
awk -F'\t' 'NR>1 && ($4 ~ /^(cmd\/lumora|platform\/shell|platform\/instance)\// || $4 == "bin/lumora") {t[$4]=($2-$1)/1000}
  END {for (k in t) {s+=t[k]; n++}; printf "lumora:         %.0f CPU-s (%d units and the link, from .ninja_log spans)\n", s, n}' build/.ninja_log

touch "$TOUCH"
read -r wall user sys < <({ time taskset -c "$CORES" ninja -C build -j "$JOBS" agent >/dev/null; } 2>&1)
printf 'one-file change (%s) to agent: %.1f s wall\n' "$TOUCH" "$wall"
