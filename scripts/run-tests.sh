#!/usr/bin/env bash
# Runs the whole test suite of a build directory.
set -euo pipefail
build=${1:?build directory}
cd "$build"
ctest --output-on-failure --timeout 900
