#!/usr/bin/env bash
# Installs the Debian packages the build and the tests need. Runs
# `apt-get update` once, and only when something is missing. As a non-root
# user it prints the command to run instead.
set -euo pipefail

packages=(
  # toolchain
  g++ cmake ninja-build ccache pkg-config make git
  # lld: links the many test binaries in half the time of the default linker;
  # lld-19 when present (Debian 12's lld 14 cannot pack the programs'
  # relative relocations, -z pack-relative-relocs, cmake/Kelvane.cmake)
  lld lld-19
  # clang: the thread-safety analysis (Debian 12's clang 14 cannot parse std::expected)
  clang-19
  # libFuzzer and the sanitizer runtimes of clang-19 (make fuzz)
  libclang-rt-19-dev
  # libraries
  libfmt-dev libspdlog-dev libyaml-cpp-dev nlohmann-json3-dev libre2-dev
  libcli11-dev zlib1g-dev libzstd-dev libssl-dev libcurl4-openssl-dev
  libcpptoml-dev libboost-dev libutf8proc-dev
  # gzip of the agent's metric payloads (libdeflate) and of the trace and stats payloads spanhub posts (ISA-L)
  libdeflate-dev libisal-dev
  # flare archives (libzip) and the CPU profiles of the debug server and spanhub (libprofiler, no tcmalloc)
  libzip-dev libgoogle-perftools-dev
  # the scripting runtime library: CPython 3 to embed, and the YAML module it reads configurations with
  python3-dev python3-yaml
  # tests and benchmarks
  libgtest-dev libgmock-dev libbenchmark-dev libmsgpack-cxx-dev libprotobuf-dev
  python3 python3-pytest python3-msgpack zstd curl tinyproxy openssl time
  # the HCL parser the store's HCL reader and writer are checked against
  python3-pyhcl
  # the speed peer of the SQL obfuscation benchmark (pt-fingerprint)
  percona-toolkit
  protobuf-compiler python3-protobuf python3-statsd socat collectd-core linux-perf
  # log inputs: rotation peer of the file tailer tests, syslog peers of the listener tests and benchmark
  logrotate rsyslog bsdutils
  # the flare tests and benchmark: the profile reader and the zip tool compared against
  google-perftools zip
  # the SOCKS5 proxy of the logs TCP destination tests
  microsocks
  # the load generator and the stand-in intake of the spanhub benchmark
  wrk nginx-light
  # gRPC: the local API's gRPC half, the containerd client, and their Python peers in tests
  libgrpc++-dev protobuf-compiler-grpc libnghttp2-dev python3-grpcio
  # HTTP/2 clients of the local API tests: many connections, many streams, resets
  python3-h2
  # container runtimes the tests start privately (their packaged services never run)
  docker.io containerd busybox-static
  # a real client of the kubelet stand-in in tests and its benchmark peer
  python3-kubernetes
  # the tray program lumora (Qt 5 Widgets, the X connection check), and its tests: a private X server, a
  # notification area, input and screenshots, the browser opener it starts, pkexec (always a stub in tests)
  qtbase5-dev libxcb1-dev xvfb trayer xdotool imagemagick xdg-utils pkexec
  # the reference request signer the cloud metadata stand-in checks signatures with
  python3-botocore
  # remote configuration: its store, and the stand-in backend's keys and the store reader in tests
  liblmdb-dev python3-lmdb python3-nacl
  # `agent integration`: the Python environment the tests lay out, with Debian's pip
  python3-pip python3-venv python3-pkg-resources
  # key-value store config providers: the stores the tests start (their services never run), the
  # ZooKeeper client library, and the Python clients the tests write with
  etcd-server zookeeper libzookeeper-mt-dev python3-kazoo python3-consul
  # the event log on the systemd journal, and journald for its tests
  libsystemd-dev systemd
  # the GUI: the published web libraries it embeds, and the headless browser of its tests
  libjs-jquery libjs-codemirror fonts-font-awesome chromium chromium-driver python3-selenium
  # SNMP traps: the senders of the tests (snmptrap, snmpinform) and the benchmark peer (its service never runs)
  snmp
  snmptrapd
  # the Java runtime and compiler of the JMX fetcher tests (the test builds its stand-in jar)
  default-jdk-headless
  # SNMP: the client library of the "snmp" check, and the devices its tests poll (snmpd's service never runs)
  libsnmp-dev snmpd snmpsim
)

missing=()
for p in "${packages[@]}"; do
  status=$(dpkg-query -W -f='${Status}' "$p" 2>/dev/null || true)
  [[ "$status" == "install ok installed" ]] || missing+=("$p")
done

if ((${#missing[@]} > 0)); then
  if [[ $(id -u) -ne 0 ]]; then
    echo "missing packages; run as root:" >&2
    echo "  apt-get update && apt-get install -y --no-install-recommends ${missing[*]}" >&2
    exit 1
  fi

  echo "installing: ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  # The Docker and containerd packages must not start their system services:
  # the tests run private engines of their own. A policy refusing service
  # starts during the install, then the units masked.
  policy=/usr/sbin/policy-rc.d
  own_policy=0
  if [[ ! -e "$policy" ]]; then
    printf '#!/bin/sh\nexit 101\n' > "$policy"
    chmod 755 "$policy"
    own_policy=1
  fi
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}"
  ((own_policy == 0)) || rm -f "$policy"
  if command -v systemctl > /dev/null 2>&1; then
    systemctl mask docker.service docker.socket containerd.service > /dev/null 2>&1 || true
    systemctl mask snmptrapd.service snmptrapd.socket > /dev/null 2>&1 || true
    systemctl mask snmpd.service > /dev/null 2>&1 || true
  fi
fi

# chronyd for the NTP tests, which run their own on a loopback port. The
# package's service would talk to public servers, so the package is not
# installed: its files are unpacked beside the others and nothing starts.
chrony_root=/opt/kelvane-deps/chrony
if [[ ! -x "$chrony_root/usr/sbin/chronyd" ]]; then
  if [[ $(id -u) -ne 0 ]]; then
    echo "chronyd missing; run this script as root" >&2
    exit 1
  fi
  tmp=$(mktemp -d)
  (cd "$tmp" && apt-get download -qq chrony)
  mkdir -p "$chrony_root"
  dpkg-deb -x "$tmp"/chrony_*.deb "$chrony_root"
  rm -rf "$tmp"
fi

# The OpenTelemetry JS SDK, the peer of the OTLP end-to-end tests, pinned by
# test/otlp/package-lock.json and installed into the checkout only. Debian's
# nodejs runs it where no node is installed. The install is judged by what
# the lock names, each package at its version: an `npm ci` stopped part-way
# leaves folders behind, and the next run finishes it.
if ! command -v node >/dev/null 2>&1; then
  if [[ $(id -u) -ne 0 ]]; then
    echo "node missing; run this script as root" >&2
    exit 1
  fi
  DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends nodejs npm
fi
repo=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
python3 "$repo/scripts/npm_installed.py" --install "$repo/test/otlp"
