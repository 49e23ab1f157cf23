#!/usr/bin/env bash
# A real checkpoint and restore on a private containerd, end to end:
#   1. a private containerd whose runc shim runs tavik-agent in runc's place,
#      CRIU first on PATH, and the tavik daemon with its HTTP service on;
#   2. a busybox container that counts and changes a file in its rootfs;
#   3. a checkpoint asked of the daemon with tavikctl, over its Unix socket;
#   4. a second container restored from the checkpoint with tavikctl, while
#      the original keeps running;
#   5. clean-up of every container, mount and process, also after a failure.
# Everything runs in a private mount namespace: the host's /etc, /var/log,
# /var/lib and /run are left untouched.
# Usage: demo.sh BUILD_DIR
set -euo pipefail
build=$(cd "${1:?build directory}" && pwd)
here=$(cd "$(dirname "$0")" && pwd)
if [ -z "${TAVIK_DEMO_ISOLATED:-}" ]; then
  TAVIK_DEMO_ISOLATED=1 exec unshare -m --propagation private "$0" "$build"
fi
# shellcheck source=lib/isolate.sh
. "$here/lib/isolate.sh"
isolate_host_paths "$build" "$(cd "$here/.." && pwd)"

agent=$build/cmd/tavik-agent/tavik-agent
daemon=$build/cmd/tavik/tavik
tavikctl=$build/cmd/tavikctl/tavikctl
demo=/tmp/tavik-demo
ns=default
image=localhost/tavik/demo-busybox:latest
source_id=tavik-demo-source
restored_id=tavik-demo-restored
location=/var/lib/tavik/demo-checkpoint
socket=/run/containerd/containerd.sock
mkdir -p "$demo"
# runc finds CRIU on PATH; the daemon finds tavik-agent there.
export PATH="/opt/tavik-criu/bin:$(dirname "$agent"):$PATH"

step_no=0
failed=""
step() { step_no=$((step_no + 1)); printf '\n==> [%d] %s\n' "$step_no" "$*"; }
note() { printf '    %s\n' "$*"; }
fail() { failed="$*"; printf '    FAILED: %s\n' "$*" >&2; exit 1; }
ctr_() { timeout 60 ctr --address "$socket" --namespace "$ns" "$@"; }

containerd_pid=""
daemon_pid=""
cleanup() {
  local status=$?
  set +e
  printf '\n==> clean-up\n'
  for id in "$restored_id" "$source_id"; do
    ctr_ task kill -s SIGKILL "$id" >/dev/null 2>&1
    for _ in $(seq 50); do ctr_ task ls -q 2>/dev/null | grep -qx "$id" || break
      ctr_ task delete "$id" >/dev/null 2>&1 || sleep 0.1; done
    ctr_ container delete "$id" >/dev/null 2>&1
  done
  [ -n "$daemon_pid" ] && kill "$daemon_pid" 2>/dev/null && wait "$daemon_pid" 2>/dev/null
  [ -n "$containerd_pid" ] && kill "$containerd_pid" 2>/dev/null && wait "$containerd_pid" 2>/dev/null
  # Shims outlive containerd by design; ours go with the demo.
  pkill -KILL -f "containerd-shim-runc-v2 -namespace $ns -id tavik-demo-" 2>/dev/null
  note "containers, daemon, containerd and shims stopped; mounts end with the private namespace"
  printf '\n==> summary\n'
  if [ "$status" -eq 0 ]; then
    note "checkpoint and restore worked: the restored container carried on counting and kept its file"
  else
    note "the demo did not work${failed:+: $failed} (logs in $demo are gone with the namespace;"
    note "rerun with TAVIK_DEMO_KEEP_LOGS=1 to copy them to /var/tmp/tavik-demo-logs)"
    if [ -n "${TAVIK_DEMO_KEEP_LOGS:-}" ]; then
      mkdir -p /var/tmp/tavik-demo-logs && cp "$demo"/*.log /var/tmp/tavik-demo-logs/ 2>/dev/null
      cp /var/log/tavik-agent.log /var/tmp/tavik-demo-logs/ 2>/dev/null
    fi
  fi
  exit "$status"
}
trap cleanup EXIT

step "start a private containerd with tavik-agent in runc's place, and the tavik daemon"
# containerd puts the bin directory of its opt plugin path first on its shims'
# PATH: a "runc" there that is the agent puts the agent in runc's place. The
# agent passes over itself when it looks for the real runc.
mkdir -p "$demo/opt/bin"
ln -sf "$agent" "$demo/opt/bin/runc"
containerd config default |
  sed -e 's|^disabled_plugins = .*|disabled_plugins = ["io.containerd.grpc.v1.cri"]|' \
      -e "s|^root = .*|root = \"$demo/containerd/root\"|" \
      -e "s|^state = .*|state = \"$demo/containerd/state\"|" \
      -e "s|path = \"/opt/containerd\"|path = \"$demo/opt\"|" >"$demo/containerd.toml"
containerd --config "$demo/containerd.toml" >"$demo/containerd.log" 2>&1 &
containerd_pid=$!
for _ in $(seq 100); do ctr_ version >/dev/null 2>&1 && break; sleep 0.1; done
ctr_ version >/dev/null 2>&1 || fail "containerd did not start"
note "containerd $(containerd --version | awk '{print $3}') on $socket, runc shim PATH starts with $demo/opt/bin"
note "CRIU: $(criu --version | head -n 1)"
"$daemon" -disable-checkpoint=false >"$demo/tavik.log" 2>&1 &
daemon_pid=$!
for _ in $(seq 100); do [ -S /var/run/tavik/tavik.sock ] && break; sleep 0.1; done
[ -S /var/run/tavik/tavik.sock ] || fail "the tavik daemon did not start"
note "tavik daemon (pid $daemon_pid) serving /var/run/tavik/tavik.sock"

step "run a busybox container that counts and changes its root file system"
"$here/../tests/support/make-busybox-image.sh" "$demo/busybox.tar" "$image"
ctr_ images import "$demo/busybox.tar" >/dev/null
counter='mkdir -p /data; echo "written by the original container at $(date)" > /data/note; i=0; while :; do i=$((i+1)); echo $i > /data/count.tmp; mv /data/count.tmp /data/count; sleep 0.1; done'
ctr_ run --null-io -d "$image" "$source_id" sh -c "$counter"
read_count() { ctr_ task exec --exec-id "read-$RANDOM" "$1" cat /data/count 2>/dev/null || echo "?"; }
sleep 2
note "container $source_id is $(ctr_ task ls | awk -v id="$source_id" '$1 == id {print $3}'), counter at $(read_count "$source_id")"

step "ask the daemon for a checkpoint with tavikctl"
note "tavikctl checkpoint --timeout 60 $source_id $location"
out=$("$tavikctl" checkpoint --timeout 60 "$source_id" "$location" 2>&1) || { note "$out"; fail "the checkpoint failed"; }
printf '%s\n' "$out" | sed 's/^/    /'
note "tavikctl list:"
"$tavikctl" list | sed 's/^/      /'
checkpointed=$(cat "$location/container.id")
note "location $location holds:"
(cd "$location" && ls -l | sed 's/^/      /')
note "rootfs-diff.digest: $(cat "$location/rootfs-diff.digest")"
note "sha256sum of rootfs-diff.tar: sha256:$(sha256sum "$location/rootfs-diff.tar" | cut -d' ' -f1)"
[ "$(cat "$location/rootfs-diff.digest")" = "sha256:$(sha256sum "$location/rootfs-diff.tar" | cut -d' ' -f1)" ] ||
  fail "the digest does not match the diff"
note "changes in the diff: $(tar -tf "$location/rootfs-diff.tar" | tr '\n' ' ')"
at_checkpoint=$(tar -xOf "$location/rootfs-diff.tar" data/count 2>/dev/null || tar -xOf "$location/rootfs-diff.tar" ./data/count)
note "container.id: $checkpointed; counter in the checkpoint: $at_checkpoint"
[ "$(ctr_ task ls | awk -v id="$source_id" '$1 == id {print $3}')" = RUNNING ] || fail "the original is not running"

step "restore: a second container from the checkpoint, with tavikctl"
# ctr's containers carry no image name in their spec, so the checkpoint
# recorded none: the image is given. The namespace comes from the checkpoint.
note "tavikctl restore --image $image $location $restored_id -- sh -c ..."
out=$(timeout 120 "$tavikctl" restore --address "$socket" --image "$image" "$location" "$restored_id" \
  -- sh -c "$counter" 2>&1) || { note "$out"; fail "the restore failed"; }
note "$out"
sleep 1.5
restored_count=$(read_count "$restored_id")
note "restored container $restored_id is $(ctr_ task ls | awk -v id="$restored_id" '$1 == id {print $3}'), counter at $restored_count"
note "its /data/note: $(ctr_ task exec --exec-id note "$restored_id" cat /data/note)"
[ "$restored_count" != "?" ] && [ "$restored_count" -gt "$at_checkpoint" ] ||
  fail "the restored counter ($restored_count) did not continue from the checkpoint ($at_checkpoint)"
source_count=$(read_count "$source_id")
note "the original $source_id keeps running, counter at $source_count"
[ "$source_count" != "?" ] || fail "the original stopped"
note "restore directory: $(ls -d /var/run/tavik/restore/*"$restored_id"* 2>/dev/null | tr '\n' ' ')"
