#!/usr/bin/env bash
# What the kube-state metrics stores hold for the cluster of
# bench/ksm_scale.sh (6,000 pods by default): its objects written by
# ksm_scale.sh --objects, then the stores of every default kind filled from
# them as a reflector lists them (bench/ksm_store_main.cpp): bytes and
# allocations held per object by kind, and what they hold (families,
# metrics, label entries, label values).
#
#   bench/ksm_store.sh [build-dir] [pods]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-build}
source "$(dirname "${BASH_SOURCE[0]}")/build_info.sh"
print_build_info "$build"
[[ "$build" = /* ]] || build="$root/$build"
pods=${2:-6000}
[[ -x "$build/bin/ksm-store-bench" ]] || { echo "build ksm-store-bench first" >&2; exit 1; }
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
"$root/bench/ksm_scale.sh" "$build" --objects "$tmp/objects.json" "$pods"
"$build/bin/ksm-store-bench" "$tmp/objects.json"
