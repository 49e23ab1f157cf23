#!/usr/bin/env bash
# The agent's checkpoint against the direct runc calls, on one busybox counter
# container. Runs in a private mount namespace, so the agent's fixed paths
# (/etc/tavik-agent.json, /var/log, /run) are not the host's.
set -euo pipefail
build=$(cd "${1:?build directory}" && pwd)
if [ -z "${TAVIK_BENCH_ISOLATED:-}" ]; then
  TAVIK_BENCH_ISOLATED=1 exec unshare -m --propagation private "$0" "$build"
fi
work=$(mktemp -d /tmp/tavik-ckpt-bench.XXXXXX)
mount -t tmpfs tmpfs "$work"
mkdir -p "$work/etc-upper" "$work/etc-work"
mount -t overlay overlay -o "lowerdir=/etc,upperdir=$work/etc-upper,workdir=$work/etc-work" /etc
mount -t tmpfs tmpfs /var/log
mount -t tmpfs tmpfs /run
export PATH=/opt/tavik-criu/bin:$PATH
root=/run/containerd/runc/default
id=tavik-ckpt-bench-$$
cleanup() {
  runc --root "$root" resume "$id" >/dev/null 2>&1 || true
  runc --root "$root" delete --force "$id" >/dev/null 2>&1 || true
  umount -l /etc "$work" 2>/dev/null || true
  rmdir "$work" 2>/dev/null || true
}
trap cleanup EXIT

printf '{"engine_name": "mock"}' >/etc/tavik-agent.json
chmod 0600 /etc/tavik-agent.json

bundle=$work/bundle
mkdir -p "$bundle/rootfs/bin" "$bundle/rootfs/proc" "$bundle/rootfs/dev" "$bundle/rootfs/sys"
cp /bin/busybox "$bundle/rootfs/bin/"
for a in sh sleep mv; do ln -sf busybox "$bundle/rootfs/bin/$a"; done
(cd "$bundle" && runc spec)
# Detached, no terminal, writable root, the counter loop.
sed -i -e 's/"terminal": true/"terminal": false/' -e 's/"readonly": true/"readonly": false/' \
  -e 's|"sh"$|"/bin/sh", "-c", "i=0; while :; do i=$((i+1)); echo $i > /count.tmp; mv /count.tmp /count; sleep 0.05; done"|' \
  "$bundle/config.json"
timeout 30 runc --root "$root" run --detach --bundle "$bundle" "$id" </dev/null >/dev/null 2>&1
mkdir -p "$work/locations"
timeout 600 "$build/bench/checkpoint/checkpoint_bench" "$build/cmd/tavik-agent/tavik-agent" "$root" "$id" \
  "$work/locations" "${ROUNDS:-10}"
