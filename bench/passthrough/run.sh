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
# Its busybox root lets runc create and start a real container every round.
busybox=$(command -v busybox)
mkdir -p "$work/rootfs/bin" "$work/rootfs/proc" "$work/rootfs/dev" "$work/rootfs/sys"
cp "$busybox" "$work/rootfs/bin/busybox"
ln -s busybox "$work/rootfs/bin/sleep"
(cd "$work" && runc spec)
# Detached, without a terminal, sleeping until the round deletes it.
sed -i 's/"terminal": true/"terminal": false/; s/"sh"$/"sleep", "1000"/' "$work/config.json"
"$build/bench/passthrough_bench" "$build/cmd/tavik-agent/tavik-agent" "$build/bench/bare_exec" "$work" "${ROUNDS:-200}"
