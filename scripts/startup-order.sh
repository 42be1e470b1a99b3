#!/usr/bin/env bash
# Writes cmd/agent/startup.order: the agent's functions that run from start
# to rest, as callgrind saw them (in the order it lists them) in an
# `agent run` of a minimal configuration with the host checks of dev/conf.d
# (sending to a closed loopback port). The agent's link places these
# functions side by side at the front of its code (lld's symbol ordering),
# so that the pages an idle agent maps of its binary are the few that hold
# them instead of nearly all of them. With PROGRAM=spanhub, the same for
# cmd/spanhub/startup.order: a `spanhub -foreground` taking no traces.
#
#   scripts/startup-order.sh [build-dir] [seconds]     # default build, 75 s
#   PROGRAM=spanhub scripts/startup-order.sh ...
#
# Run it again when start-up code changes much: functions it does not name
# are only placed after the others (nothing breaks, the binary maps more).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-build}
[[ "$build" = /* ]] || build="$root/$build"
seconds=${2:-75}
command -v valgrind > /dev/null || { echo "valgrind is needed" >&2; exit 1; }

dir=$(mktemp -d -t kelvane-order.XXXXXX)
trap 'rm -rf "$dir"' EXIT
program=${PROGRAM:-agent}
free_port() { /usr/bin/python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
# Valgrind 3.19 cannot read compressed split debug information: copies
# without it (the symbol table stays) run beside the checks package.
mkdir -p "$dir/bin"
objcopy --strip-debug "$build/bin/$program" "$dir/bin/$program"
case "$program" in
agent)
  objcopy --strip-debug "$build/bin/libzephrel-agent-three.so" "$dir/bin/libzephrel-agent-three.so"
  ln -s "$build/bin/kelvane_checks" "$dir/bin/kelvane_checks"
  cp -r "$root/dev/conf.d" "$dir/conf.d"
  cat > "$dir/kelvane.yaml" <<YAML
hostname: order-host
api_key: 00000000000000000000000000000000
kel_url: http://127.0.0.1:9
log_level: warn
log_file: $dir/agent.log
run_path: $dir
confd_path: $dir/conf.d
expvar_port: "$(free_port)"
cmd_port: $(free_port)
zepstatsd_port: $(free_port)
cloud_provider_metadata: []
YAML
  args=(run -c "$dir")
  ;;
spanhub)
  cat > "$dir/kelvane.yaml" <<YAML
hostname: order-host
api_key: 00000000000000000000000000000000
log_level: warn
zepstatsd_port: $(free_port)
cloud_provider_metadata: []
apm_config:
  enabled: true
  receiver_port: $(free_port)
  apm_kel_url: http://127.0.0.1:9
  log_file: $dir/spanhub.log
YAML
  args=(-config "$dir/kelvane.yaml" -foreground)
  ;;
*) echo "PROGRAM is agent or spanhub" >&2; exit 1 ;;
esac
KELVANE_SERVICE_ROOT="$dir/services" timeout -s INT "$seconds" \
  valgrind --tool=callgrind --callgrind-out-file="$dir/cg.out" --compress-strings=no --compress-pos=no \
  --demangle=no "$dir/bin/$program" "${args[@]}" > "$dir/out.txt" 2>&1 || true
[[ -s "$dir/cg.out" ]] || { echo "callgrind wrote nothing:" >&2; tail -20 "$dir/out.txt" >&2; exit 1; }
/usr/bin/python3 - "$dir/cg.out" "$dir/bin/$program" "$root/cmd/$program/startup.order" <<'PY'
import sys
out, binary, dest = sys.argv[1:]
names, seen, ob = [], set(), None
with open(out, errors="replace") as f:
    for line in f:
        if line.startswith("ob="):
            ob = line[3:].strip()
        elif line.startswith("fn=") and ob == binary:
            name = line[3:].strip()
            if name not in seen and not name.startswith("0x"):
                seen.add(name)
                names.append(name)
with open(dest, "w") as f:
    f.write("\n".join(names) + "\n")
print("%d functions in %s" % (len(names), dest))
PY
