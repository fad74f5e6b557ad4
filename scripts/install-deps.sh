#!/usr/bin/env bash
# Installs every Debian package the project needs to build, test, fuzz and run its lab.
# Idempotent: packages already present are left alone, so a second run is quick.
# Runs without a terminal (CI has no standard input) and as root or through sudo.
set -euo pipefail

packages=(
  # Toolchain and build.
  build-essential cmake ninja-build ccache pkg-config git
  # Libraries: Boost 1.81 (not Debian's 1.74 default), OpenSSL 3, libcurl.
  libboost1.81-dev libboost-json1.81-dev
  libssl-dev libcurl4-openssl-dev
  # Tests and benchmarks.
  libgtest-dev libgmock-dev googletest libbenchmark-dev
  # Fuzzing: clang 14 with its libFuzzer and sanitizer runtimes, and llvm-symbolizer
  # (llvm-14) so that fuzzer crash reports show source lines.
  clang-14 libclang-rt-14-dev llvm-14
  # Test and script tools: network namespaces (ip), process tools, `timeout`,
  # a throwaway certificate authority (openssl) and the system CA bundle.
  iproute2 procps coreutils openssl ca-certificates
  # The whole-process benchmark of session creation (bench/session_create.py).
  curl python3
  # A forward proxy that the HTTP client's proxy tests start on loopback themselves.
  tinyproxy
  # The lab's link emulator (tools/linkemu): the netfilter queue and nf_tables
  # libraries it is built on, and the nft program that its tests and users
  # inspect the namespace's tables with.
  libnetfilter-queue-dev libnftnl-dev libmnl-dev nftables
)

missing=()
for p in "${packages[@]}"; do
  status="$(dpkg-query -W -f='${Status}' "$p" 2>/dev/null || true)"
  if [ "$status" != "install ok installed" ]; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

echo "install-deps: installing ${missing[*]}"
# `env` carries the setting through sudo, which clears the environment.
apt=(env DEBIAN_FRONTEND=noninteractive apt-get)
if [ "$(id -u)" -ne 0 ]; then apt=(sudo "${apt[@]}"); fi
"${apt[@]}" update -qq
"${apt[@]}" install -y -qq --no-install-recommends "${missing[@]}" </dev/null
