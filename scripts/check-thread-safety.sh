#!/usr/bin/env bash
# clang's thread-safety analysis over the units of a built tree that use the
# lock annotations (pkg/util/thread_annotations.h): syntax only, no code is
# generated. Any finding fails. Run by ctest as style.thread_safety.
#
#   scripts/check-thread-safety.sh [build-dir]
#
# Environment: CLANGXX (clang++-19), JOBS (nproc).
set -euo pipefail

BUILD=$(cd "${1:-build}" && pwd)
CLANGXX=${CLANGXX:-clang++-19}
JOBS=${JOBS:-$(nproc)}
command -v "$CLANGXX" >/dev/null || { echo "missing $CLANGXX (Debian clang-19: scripts/install-deps.sh)" >&2; exit 1; }

# The units whose headers (as the last build recorded them) include the
# annotations, with their compile commands rewritten for clang.
list=$(mktemp)
trap 'rm -f "$list"' EXIT
python3 - "$BUILD" "$CLANGXX" >"$list" <<'PY'
import json, shlex, subprocess, sys
build, clangxx = sys.argv[1], sys.argv[2]
deps = subprocess.run(["ninja", "-C", build, "-t", "deps"], capture_output=True, text=True, check=True).stdout
users, current = set(), None
for line in deps.splitlines():
    if line and not line.startswith(" "):
        current = line.split(":")[0]
    elif current and line.strip().endswith("pkg/util/thread_annotations.h"):
        users.add(current)
for e in json.load(open(f"{build}/compile_commands.json")):
    args = shlex.split(e["command"])
    out = args[args.index("-o") + 1]
    if out not in users:
        continue
    cmd, skip = [clangxx], False
    for a in args[1:]:
        if skip:
            skip = False
            continue
        if a in ("-o", "-include"):
            skip = True  # the output, and the precompiled header (g++'s format)
            continue
        if a in ("-c", "-Winvalid-pch") or a.startswith("-W"):
            continue
        cmd.append(a)
    # Boost 1.74's Asio only knows clang's old experimental coroutines:
    # tell it the standard ones are there, as it sees them under g++.
    cmd += ["-DBOOST_ASIO_HAS_CO_AWAIT=1", "-DBOOST_ASIO_HAS_STD_COROUTINE=1"]
    cmd += ["-fsyntax-only", "-Wno-everything", "-Wthread-safety", "-Wthread-safety-beta",
            "-Werror=thread-safety", "-Werror=thread-safety-beta", e["file"]]
    print(shlex.join(["cd", e["directory"]]) + " && " + shlex.join(cmd))
PY

n=$(wc -l <"$list")
if ((n == 0)); then
  echo "no unit uses the lock annotations (is $BUILD built?)" >&2
  exit 1
fi
echo "thread-safety analysis of $n units with $CLANGXX"
# Each line is a shell command; xargs runs them $JOBS at a time and fails if any does.
tr '\n' '\0' <"$list" | xargs -0 -P "$JOBS" -n 1 bash -c
echo "no findings"
