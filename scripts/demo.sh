#!/usr/bin/env bash
# Demonstration; filled in as the checkpoint and restore land.
set -euo pipefail
build=${1:?build directory}
"$build/cmd/tavik/tavik" version
