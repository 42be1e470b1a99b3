#!/usr/bin/env bash
# Installs the Debian packages the build and the tests need. Runs
# `apt-get update` once, and only when something is missing. As a non-root
# user it prints the command to run instead.
set -euo pipefail

packages=(
  # toolchain
  g++ cmake ninja-build ccache pkg-config make git
  # lld: links the many test binaries in half the time of the default linker
  lld
  # clang: the thread-safety analysis (Debian 12's clang 14 cannot parse std::expected)
  clang-19
  # libraries
  libfmt-dev libspdlog-dev libyaml-cpp-dev nlohmann-json3-dev libre2-dev
  libcli11-dev zlib1g-dev libzstd-dev libssl-dev libcurl4-openssl-dev
  libcpptoml-dev libboost-dev
  # tests and benchmarks
  libgtest-dev libgmock-dev libbenchmark-dev
  python3 python3-pytest zstd curl tinyproxy openssl
  protobuf-compiler python3-protobuf python3-statsd socat collectd-core linux-perf
)

missing=()
for p in "${packages[@]}"; do
  status=$(dpkg-query -W -f='${Status}' "$p" 2>/dev/null || true)
  [[ "$status" == "install ok installed" ]] || missing+=("$p")
done

if ((${#missing[@]} == 0)); then
  exit 0
fi

if [[ $(id -u) -ne 0 ]]; then
  echo "missing packages; run as root:" >&2
  echo "  apt-get update && apt-get install -y --no-install-recommends ${missing[*]}" >&2
  exit 1
fi

echo "installing: ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
apt-get update -qq
apt-get install -y -qq --no-install-recommends "${missing[@]}"
