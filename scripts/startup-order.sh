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
# The agent's list has two parts: first the functions that still ran after
# `split` seconds (the idle agent's), then those that ran only before. The
# agent unmaps its code once its start is long done and maps again what it
# runs (cmd/agent/app/start_pages.h): the idle functions side by side make
# those pages few.
#
#   scripts/startup-order.sh [build-dir] [seconds] [split]   # default build, 100 s, 50 s
#   PROGRAM=spanhub scripts/startup-order.sh ...
#
# Run it again when start-up code changes much: functions it does not name
# are only placed after the others (nothing breaks, the binary maps more).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-build}
[[ "$build" = /* ]] || build="$root/$build"
seconds=${2:-100}
split=${3:-50}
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
KELVANE_SERVICE_ROOT="$dir/services" \
  valgrind --tool=callgrind --callgrind-out-file="$dir/cg.out" --compress-strings=no --compress-pos=no \
  --demangle=no "$dir/bin/$program" "${args[@]}" > "$dir/out.txt" 2>&1 &
vg=$!
if [[ "$program" = agent ]]; then
  # What ran until now goes to a dump of its own (part 1); the counts
  # start again from zero for the final one.
  sleep "$split"
  callgrind_control -d "$vg" > "$dir/control.txt" 2>&1 || { cat "$dir/control.txt" >&2; exit 1; }
  sleep $((seconds - split))
else
  sleep "$seconds"
fi
kill -INT "$vg" 2>/dev/null || true
wait "$vg" || true
ls "$dir"/cg.out* > /dev/null 2>&1 || { echo "callgrind wrote nothing:" >&2; tail -20 "$dir/out.txt" >&2; exit 1; }
/usr/bin/python3 - "$dir" "$dir/bin/$program" "$root/cmd/$program/startup.order" "$program" <<'PY'
import glob, sys
folder, binary, dest, program = sys.argv[1:]

def functions(path):
    names, seen, ob = [], set(), None
    with open(path, errors="replace") as f:
        for line in f:
            if line.startswith("ob="):
                ob = line[3:].strip()
            elif line.startswith("fn=") and ob == binary:
                name = line[3:].strip()
                if name not in seen and not name.startswith("0x"):
                    seen.add(name)
                    names.append(name)
    return names

def part(path):
    with open(path, errors="replace") as f:
        for line in f:
            if line.startswith("part:"):
                return int(line.split()[1])
    return 1

dumps = sorted(glob.glob(folder + "/cg.out*"), key=part)
if program == "agent":
    if len(dumps) < 2:
        sys.exit("no dump at the split: the agent ended early")
    start, rest = functions(dumps[0]), functions(dumps[-1])
    atRest = set(rest)
    names = rest + [n for n in start if n not in atRest]
    print("%d functions at rest, %d only at start" % (len(rest), len(names) - len(rest)))
else:
    names = functions(dumps[0])
with open(dest, "w") as f:
    f.write("\n".join(names) + "\n")
print("%d functions in %s" % (len(names), dest))
PY
