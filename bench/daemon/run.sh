#!/usr/bin/env bash
# The checkpoint daemon's request round trips and job throughput against
# peers measured in the same run. Runs in a private mount namespace, so the
# daemon's fixed paths (/var/run/tavik, /var/lib/tavik, /var/log) are not
# the host's.
set -euo pipefail
build=$(cd "${1:?build directory}" && pwd)
if [ -z "${TAVIK_BENCH_ISOLATED:-}" ]; then
  TAVIK_BENCH_ISOLATED=1 exec unshare -m --propagation private "$0" "$build"
fi
mount -t tmpfs tmpfs /run
mount -t tmpfs tmpfs /var/log
mkdir -p /var/lib/tavik
mount -t tmpfs tmpfs /var/lib/tavik
work=$(mktemp -d /tmp/tavik-daemon-bench.XXXXXX)
daemon=
cleanup() {
  [ -n "$daemon" ] && kill -KILL "$daemon" 2>/dev/null && wait "$daemon" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT

# A fake agent that answers at once, first on PATH.
mkdir -p "$work/bin"
printf '#!/bin/sh\nexit 0\n' >"$work/bin/tavik-agent"
chmod 0755 "$work/bin/tavik-agent"
export PATH=$work/bin:$PATH

"$build/cmd/tavik/tavik" -disable-checkpoint=false >"$work/daemon.log" 2>&1 &
daemon=$!
for _ in $(seq 100); do [ -S /var/run/tavik/tavik.sock ] && break; sleep 0.05; done
timeout 600 "$build/bench/daemon/daemon_bench" /var/run/tavik/tavik.sock "$work/bin/tavik-agent" "${ROUNDS:-300}"
