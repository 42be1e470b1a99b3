#!/bin/sh
# The program side of the gRPC module's link, read from the built module:
#  $2, a dynamic list: every symbol the module names, so that the program
#      exports its definitions of them and the module binds to those (one
#      copy of every global: the configuration, the log, the tagger, ...);
#  $3, a response file of --undefined=<symbol> for each of the program's
#      symbols the module uses, so that the program links them in.
# Each is rewritten only when it changes.
set -eu
module=$1 exports=$2 undefined=$3
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
nm -D --format=posix "$module" | awk '$1 !~ /^kelvane_grpcmod_/ { print $1, $2 }' | sort -u > "$tmp/all"
{ echo '{'; awk '{ printf "  \"%s\";\n", $1 }' "$tmp/all"; echo '};'; } > "$tmp/exports"
awk '$2 == "U" && $1 ~ /7kelvane/ { printf "--undefined=%s\n", $1 }' "$tmp/all" > "$tmp/undefined"
cmp -s "$tmp/exports" "$exports" 2>/dev/null || cp "$tmp/exports" "$exports"
cmp -s "$tmp/undefined" "$undefined" 2>/dev/null || cp "$tmp/undefined" "$undefined"
