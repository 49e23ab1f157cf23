#!/usr/bin/env bash
# The agent's checkpoint (real containerd rootfs engine) against the direct
# runc calls, on one busybox counter container of a private containerd. The
# program isolates the host's fixed paths itself.
set -euo pipefail
build=$(cd "${1:?build directory}" && pwd)
here=$(cd "$(dirname "$0")/../.." && pwd)
TAVIK_SOURCE_DIR=$here timeout 900 "$build/bench/checkpoint/checkpoint_bench" "$build" "${ROUNDS:-10}"
