#!/usr/bin/env bash
# Resident memory the GUI costs an idle `agent run`: the agent once with
# `GUI_port: "-1"` and once with the GUI on, each read (VmRSS) after the same
# settle time; then, with the GUI on, after 100 and after 200 page loads. A
# load is what the browser asks when it opens "/": the page, its 11 assets,
# version, host name, ping, the general status and the receiver port, over
# one kept-alive connection with a signed-in session (curl).
#
#   bench/gui_rss.sh [build-dir] [settle-seconds]
#   targets: on minus off <= 2 MB; after 200 loads <= 6 MB above off; loads 100 to 200 add <= 1 MB
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-build}
source "$(dirname "${BASH_SOURCE[0]}")/build_info.sh"
print_build_info "$build"
[[ "$build" = /* ]] || build="$root/$build"
settle=${2:-20}
agent="$build/bin/agent"
[[ -x "$agent" ]] || { echo "no agent binary at $agent" >&2; exit 1; }

dir=$(mktemp -d -t kelvane-gui-rss.XXXXXX)
pid=
cleanup() {
  [[ -z "$pid" ]] || { kill -INT "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true; }
  rm -rf "$dir"
}
trap cleanup EXIT
free_port() { /usr/bin/python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
gui_port=$(free_port)
mkdir -p "$dir/conf.d/uptime.d"
printf 'instances:\n  - {}\n' > "$dir/conf.d/uptime.d/conf.yaml"

rss_kb() { awk '/^VmRSS:/ {print $2}' "/proc/$pid/status"; }
split() { awk '/^RssAnon:/ {a=$2} /^RssFile:/ {f=$2} END {printf "anonymous %.2f MB, file-backed %.2f MB", a/1024, f/1024}' "/proc/$pid/status"; }

start() {  # $1: the GUI port setting
  cat > "$dir/kelvane.yaml" <<YAML
hostname: bench-host
api_key: 00000000000000000000000000000000
kel_url: http://127.0.0.1:9
log_level: warn
log_file: $dir/agent.log
run_path: $dir
expvar_port: "$(free_port)"
cmd_port: $(free_port)
zepstatsd_port: $(free_port)
cloud_provider_metadata: []
confd_path: $dir/conf.d
GUI_port: $1
YAML
  KELVANE_SERVICE_ROOT="$dir/services" "$agent" run -c "$dir" > "$dir/out.txt" 2>&1 &
  pid=$!
  sleep "$settle"
  kill -0 "$pid" 2>/dev/null || { echo "the agent ended early:" >&2; cat "$dir/out.txt" >&2; exit 1; }
}
stop() { kill -INT "$pid"; wait "$pid" 2>/dev/null || true; pid=; }

start '"-1"'
off=$(rss_kb)
stop
start "$gui_port"
on=$(rss_kb)
on_split=$(split)

url=$("$agent" -c "$dir" launch-gui | grep -o 'http://127.0.0.1:[0-9]*/authenticate?csrf=[0-9a-f]*')
cookie=$(curl -s --noproxy '*' -D - -o /dev/null "$url" | tr -d '\r' | sed -n 's/^Set-Cookie: kelvane_gui=\([^;]*\);.*/\1/p')
base="http://127.0.0.1:$gui_port"
csrf=$(curl -s --noproxy '*' -b "kelvane_gui=$cookie" "$base/" | sed -n 's/.*name="csrf-token" content="\([0-9a-f]*\)".*/\1/p')
[[ -n "$cookie" && -n "$csrf" ]] || { echo "could not sign in" >&2; exit 1; }
assets=(css/font-awesome.min.css css/codemirror.css css/stylesheet.css js/jquery-3.5.1.min.js js/ejs.min.js js/apm.js
        js/codemirror.js js/yaml.js js/javascript.js images/kelvane_icon_white.svg fonts/fontawesome-webfont.woff2)
load() {
  local args=(-s --noproxy '*' -b "kelvane_gui=$cookie" -o /dev/null "$base/")
  for a in "${assets[@]}"; do args+=(-o /dev/null "$base/view/$a"); done
  curl "${args[@]}"
  local post=(-s --noproxy '*' -b "kelvane_gui=$cookie" -H "X-CSRF-Token: $csrf" -X POST)
  curl "${post[@]}" -o /dev/null "$base/agent/version" -o /dev/null "$base/agent/hostname" \
    -o /dev/null "$base/agent/ping" -o /dev/null "$base/agent/status/general"
  curl -s --noproxy '*' -b "kelvane_gui=$cookie" -o /dev/null "$base/agent/getConfig/apm_config.receiver_port"
}
for _ in $(seq 100); do load; done
after100=$(rss_kb)
for _ in $(seq 100); do load; done
after200=$(rss_kb)
after200_split=$(split)
threads=$(for t in /proc/"$pid"/task/*/comm; do cat "$t"; done | grep -c '^gui' || true)

awk -v off="$off" -v on="$on" -v a="$after100" -v b="$after200" -v s="$settle" -v t="$threads" 'BEGIN {
  printf "VmRSS after %ss: GUI off %.2f MB, GUI on %.2f MB: on minus off %.2f MB (target <= 2 MB)\n", s, off/1024, on/1024, (on-off)/1024
  printf "after 100 loads %.2f MB, after 200 loads %.2f MB: 200 loads minus off %.2f MB (target <= 6 MB), loads 100 to 200 %.2f MB (target <= 1 MB)\n", a/1024, b/1024, (b-off)/1024, (b-a)/1024
  printf "GUI threads after the loads: %s\n", t
}'
echo "GUI on, idle: $on_split; after 200 loads: $after200_split"
