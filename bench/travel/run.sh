#!/usr/bin/env bash
# A 1 GiB checkpoint's archive: export and import against tar and zstd, and
# its size against Podman's archive of the same workload where Podman is
# installed (bench/travel/install-podman.sh).
#   run.sh BUILD [ROUNDS] [MIB]
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
build=$(cd "${1:?build directory}" && pwd)
mib=${3:-1024}
work=$(mktemp -d /var/tmp/tavik-travel-bench.XXXXXX)
trap 'rm -rf "$work"' EXIT
timeout 3600 "$build/bench/travel/travel_bench" "$build/cmd/tavikctl/tavikctl" "$work" "${2:-5}" "$mib"
# CRIU 4.2 of the project first, for the runc that Podman runs.
# A failure there is the peer's and does not void the figures above.
PATH=/opt/tavik-criu/bin:$PATH timeout 1800 "$here/podman_size.sh" "$build/bench/travel/travel_bench" "$work" "$mib" \
  "$work/ours.tar.zst" || echo "podman: the size comparison failed (its output is above)"
