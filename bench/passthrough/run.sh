#!/usr/bin/env bash
# Pass-through and handled-start cost of the agent against a bare exec wrapper.
# Runs in a private mount namespace: a handled command writes the agent's
# fixed log paths, which must not be the host's.
set -euo pipefail
build=$(cd "${1:?build directory}" && pwd)
if [ -z "${TAVIK_BENCH_ISOLATED:-}" ]; then
  TAVIK_BENCH_ISOLATED=1 exec unshare -m --propagation private "$0" "$build"
fi
mount -t tmpfs tmpfs /var/log
mount -t tmpfs tmpfs /run
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
# A bundle whose spec names no checkpoint: start reads it, then passes it on.
(cd "$work" && runc spec)
"$build/bench/passthrough_bench" "$build/cmd/tavik-agent/tavik-agent" "$build/bench/bare_exec" "$work" "${ROUNDS:-200}"
