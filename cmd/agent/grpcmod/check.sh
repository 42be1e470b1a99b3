#!/bin/sh
# Fails when the gRPC module takes a symbol of the agent's that the program
# does not export: the module would not load.
set -eu
program=$1 module=$2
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
