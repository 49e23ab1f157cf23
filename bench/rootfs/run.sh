#!/usr/bin/env bash
# The rootfs export against containerd's differ and the apply against GNU
# tar, in a private mount namespace with a private containerd on a tmpfs.
#   run.sh BUILD [FILES] [ROUNDS] [all|sparse]
set -euo pipefail
build=$(cd "${1:?build directory}" && pwd)
if [ -z "${TAVIK_BENCH_ISOLATED:-}" ]; then
  TAVIK_BENCH_ISOLATED=1 exec unshare -m --propagation private "$0" "$@"
fi
work=$(mktemp -d /tmp/tavik-rootfs-bench.XXXXXX)
mount -t tmpfs tmpfs "$work"
cleanup() {
  umount -R -l "$work" 2>/dev/null || true
  rmdir "$work" 2>/dev/null || true
}
trap cleanup EXIT
# Temporary mounts of the export go below TMPDIR.
export TMPDIR=$work
timeout 1800 "$build/bench/rootfs/rootfs_bench" "$work" "${2:-100000}" "${3:-3}" "${4:-all}"
