#!/usr/bin/env bash
# Servers at real sizes: app-visible downtime and frozen window of a
# checkpoint against `ctr task checkpoint`, and a restore on create against a
# cold start, for each row of SERVERS_ROWS (default 16,256,1024,fs256), with
# CRIU's stats beside. ROUNDS (default 3) alternating rounds per row.
# SERVERS_PODMAN=1 adds Podman's own checkpoint of the same program as a peer
# for the app downtime (bench/travel/install-podman.sh installs Podman).
#   run.sh BUILD
set -euo pipefail
build=$(cd "${1:?build directory}" && pwd)
here=$(cd "$(dirname "$0")/../.." && pwd)
TAVIK_SOURCE_DIR=$here timeout 3600 "$build/bench/servers/servers_bench" "$build" "${ROUNDS:-3}"
