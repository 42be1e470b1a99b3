#!/usr/bin/env bash
# The tray program links the shared agent code without the container,
# Kubernetes and Python parts: no such library on its link line, no symbol
# of their namespaces in the program, no Python, gRPC or protobuf shared
# library among its dependencies. Of the cloud metadata it links the
# instance's clients alone (EC2, GCE, Azure, Alibaba, Tencent, through
# cloudproviders/instance, for its flare), never the aggregate
# cloudproviders library with its ECS, Cloud Foundry and kubelet parts, nor
# taskwatch's own clients; the shared set-up's cloud host-name sources
# (pkg/setup) must be there. Any finding fails. Run by ctest as
# style.lumora_links, after the build.
#
#   scripts/check-lumora-links.sh [build-dir]
set -euo pipefail

build=${1:-$(dirname "$0")/../build}
program=$build/bin/lumora
[[ -x $program ]] || { echo "no program $program (build it first)" >&2; exit 1; }

libs='kelvane_(util_cloudproviders|(util_(kubernetes|ecs|docker|containerd|containers|cloudfoundry|hostname_kubelet|hostname_sources)|taskwatch|setup_(secrets|containers|kubernetes|workloads|cloudfoundry|listing|fargate)|workloadmeta|tagger|collector|autodiscovery|logs_input|runbridge|agent_app)[a-z0-9_]*)'
# kelvane::cloudproviders::<Name> is the aggregate library's; its nested
# namespaces (instance, common) are the instance's clients.
spaces='kelvane::((ecs|kubelet|kubernetes|apiserver|clustername|hostinfo|docker|containerd|containers|workloadmeta|fargate|tagger|collector|python|cloudfoundry|taskwatch)::|cloudproviders::[A-Z])'

findings=
line=$(ninja -C "$build" -t commands lumora | tail -n 1)
if bad=$(tr ' ' '\n' <<<"$line" | grep -oE "lib${libs}\.(a|so)" | sort -u) && [[ -n $bad ]]; then
  findings+="on the link line:"$'\n'"$bad"$'\n'
fi
if bad=$(nm -C "$program" | grep -E "$spaces" | head -n 20) && [[ -n $bad ]]; then
  findings+="symbols in $program:"$'\n'"$bad"$'\n'
fi
# What the tray does take: the shared set-up's cloud host-name sources.
if ! nm -C "$program" | grep -c 'kelvane::hostname::cloud::Register()' >/dev/null; then
  findings+="missing from $program: the cloud host-name sources (pkg/setup, Program::kLumora)"$'\n'
fi
if bad=$(ldd "$program" | grep -E 'libpython|libgrpc|libprotobuf|libabsl') && [[ -n $bad ]]; then
  findings+="shared libraries of $program:"$'\n'"$bad"$'\n'
fi
if [[ -n $findings ]]; then
  echo "lumora links code it must not:" >&2
  echo -n "$findings" >&2
  exit 1
fi
echo "no findings"
