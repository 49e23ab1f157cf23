#!/usr/bin/env bash
# Downtime of a checkpoint through the daemon against containerd's own
# checkpoint, and a restore on create against a cold start, on a private
# containerd. The program isolates the host's fixed paths itself.
set -euo pipefail
build=$(cd "${1:?build directory}" && pwd)
here=$(cd "$(dirname "$0")/../.." && pwd)
TAVIK_SOURCE_DIR=$here timeout 900 "$build/bench/downtime/downtime_bench" "$build" "${ROUNDS:-8}"
