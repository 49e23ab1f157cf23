#!/usr/bin/env bash
# Installs every Debian package that building, testing and the demo need.
# Idempotent and quiet: packages already present are skipped, and the package
# lists are refreshed at most once per run.
set -euo pipefail

packages=(
  # build
  cmake g++ make pkg-config clang-format
  libgrpc++-dev protobuf-compiler-grpc libprotobuf-dev protobuf-compiler
  nlohmann-json3-dev libarchive-dev libssl-dev libboost-dev libsystemd-dev
  libgtest-dev libgmock-dev
  # fuzzing and sanitizer builds (clang 16: clang 14 cannot compile
  # std::source_location from libstdc++ 12; llvm-16 brings the symbolizer)
  clang-16 libclang-rt-16-dev llvm-16
  # the platform the tests drive for real
  runc containerd busybox-static iptables iproute2 util-linux
  curl tar libcap2-bin socat ca-certificates debian-archive-keyring
  # host libraries that the private CRIU build loads from the system
  libnftables1 libprotobuf-c1 libbsd0 libgnutls30 libuuid1
  # the offline check of the Kubernetes manifest
  python3 python3-yaml python3-jsonschema
)

missing=()
for p in "${packages[@]}"; do
  status=$(dpkg-query -W -f='${db:Status-Status}' "$p" 2>/dev/null || true)
  [ "$status" = installed ] || missing+=("$p")
done

if [ "${#missing[@]}" -gt 0 ]; then
  echo "installing: ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq >/dev/null
  apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi

"$(dirname "$0")/install-criu.sh"
