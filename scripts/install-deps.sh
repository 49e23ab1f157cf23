#!/usr/bin/env bash
# Installs every Debian package that building, testing and the demo need,
# and the private CRIU. Idempotent and quiet: packages already present are
# skipped, and the package lists are refreshed at most once per run.
#   --programs   only what building the programs and their Debian package
#                needs (cmake -DTAVIK_BUILD_TESTING=OFF), and the CRIU
set -euo pipefail

programs=(
  cmake g++ make pkg-config
  libgrpc++-dev protobuf-compiler-grpc libprotobuf-dev protobuf-compiler
  nlohmann-json3-dev libarchive-dev libzstd-dev libssl-dev libboost-dev libsystemd-dev
  # the tmpfs archiver links libarchive and zlib statically, and libacl
  zlib1g-dev libacl1-dev
  # the Debian package: dpkg-shlibdeps, file, objcopy and readelf
  dpkg-dev file binutils
  # the private CRIU's download and its host libraries
  ca-certificates debian-archive-keyring
  libnftables1 libprotobuf-c1 libbsd0 libgnutls30 libuuid1
)

packages=(
  "${programs[@]}"
  # build
  clang-format libgtest-dev libgmock-dev
  # fuzzing and sanitizer builds (clang 16: clang 14 cannot compile
  # std::source_location from libstdc++ 12; llvm-16 brings the symbolizer)
  clang-16 libclang-rt-16-dev llvm-16
  # the platform the tests drive for real
  runc containerd busybox-static iptables iproute2 util-linux
  curl tar libcap2-bin socat
  # a real server for the end-to-end tests, copied into a local image
  redis-server redis-tools
  # a registry on loopback between two test hosts, and the archive
  # benchmark's peer pipeline
  docker-registry zstd
  # the package test: systemd-analyze verify reads the unit's man pages
  systemd man-db
  # the offline check of the Kubernetes manifest
  python3 python3-yaml python3-jsonschema
)

if [ "${1:-}" = --programs ]; then
  packages=("${programs[@]}")
fi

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
