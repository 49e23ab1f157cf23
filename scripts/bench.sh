#!/usr/bin/env bash
# Runs the benchmarks of a build directory.
set -euo pipefail
build=${1:?build directory}
echo "no benchmarks yet"
