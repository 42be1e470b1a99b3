#!/bin/sh
# Fails when a gRPC module takes a symbol of its program's that the program
# does not export (the module would not load), or when the program itself
# needs grpc++, libprotobuf or abseil (their code belongs in the module).
set -eu
program=$1 module=$2
needed=$(readelf -d "$program" | awk '/NEEDED/ { gsub(/[][]/, "", $5); print $5 }' | grep -E '^lib(grpc|gpr|protobuf|absl)' || true)
if [ -n "$needed" ]; then
  echo "$program needs $(echo $needed | tr '\n' ' '): code that uses them belongs in its gRPC module (kelvane_grpcmod_part)" >&2
  exit 1
fi
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
nm -D --undefined-only --format=posix "$module" | awk '$1 ~ /7kelvane/ { print $1 }' | sort -u > "$tmp/wanted"
nm -D --defined-only --format=posix "$program" | awk '{ print $1 }' | sort -u > "$tmp/given"
comm -23 "$tmp/wanted" "$tmp/given" > "$tmp/missing"
if [ -s "$tmp/missing" ]; then
  echo "$program does not export what $module takes from it:" >&2
  c++filt < "$tmp/missing" | sed 's/^/  /' >&2
  exit 1
fi
