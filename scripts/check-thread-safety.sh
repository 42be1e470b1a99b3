#!/usr/bin/env bash
# clang's thread-safety analysis over a built tree (syntax only, no code is
# generated): every source file that can hold a finding, with clang's own
# precompiled headers. Any finding fails. Run by ctest as style.thread_safety;
# style.thread_safety_self_test checks that a fault is still caught. See
# scripts/thread_safety.py for what is analysed and why.
#
#   scripts/check-thread-safety.sh [build-dir]
#
# Environment: CLANGXX (clang++-19), JOBS (nproc).
set -euo pipefail
CLANGXX=${CLANGXX:-clang++-19}
command -v "$CLANGXX" >/dev/null || { echo "missing $CLANGXX (Debian clang-19: scripts/install-deps.sh)" >&2; exit 1; }
exec /usr/bin/python3 "$(dirname "$0")/thread_safety.py" "$@"
