#!/usr/bin/env bash
# A 1 GiB checkpoint's archive: export and import against tar and zstd.
#   run.sh BUILD [ROUNDS] [MIB]
set -euo pipefail
build=$(cd "${1:?build directory}" && pwd)
work=$(mktemp -d /var/tmp/tavik-travel-bench.XXXXXX)
trap 'rm -rf "$work"' EXIT
timeout 3600 "$build/bench/travel/travel_bench" "$build/cmd/tavikctl/tavikctl" "$work" "${2:-5}" "${3:-1024}"
