#!/usr/bin/env bash
# Runs the benchmarks of a build directory. Each prints its figures against a
# peer measured in the same run.
set -euo pipefail
build=${1:?build directory}
here=$(cd "$(dirname "$0")/.." && pwd)

echo "== agent pass-through"
"$here/bench/passthrough/run.sh" "$build"

echo
echo "== agent checkpoint"
"$here/bench/checkpoint/run.sh" "$build"

echo
echo "== downtime on containerd"
"$here/bench/downtime/run.sh" "$build"

echo
echo "== rootfs export and apply"
"$here/bench/rootfs/run.sh" "$build"

echo
echo "== checkpoint daemon"
"$here/bench/daemon/run.sh" "$build"

echo
echo "== checkpoint archive (export and import)"
"$here/bench/travel/run.sh" "$build"

echo "== servers at real sizes"
"$here/bench/servers/run.sh" "$build"
