#!/usr/bin/env bash
# Podman's archive of the benchmark's workload beside ours: the workload runs
# as a live process in a Podman container (its memory pages in memory, its
# root file system change written), `podman container checkpoint --export`
# writes Podman's archive (zstd, its default), and the two sizes are printed.
# Podman keeps its storage below WORK_DIR and its mounts in a private mount
# namespace, so nothing of it outlives the run.
#   podman_size.sh TRAVEL_BENCH WORK_DIR MIB OUR_ARCHIVE
set -euo pipefail
bench=${1:?travel_bench}
work=${2:?work directory}
mib=${3:?MiB}
ours=${4:?our archive}
if ! command -v podman >/dev/null; then
  echo "podman: skipped: podman is not installed (bench/travel/install-podman.sh installs Debian's podman)"
  exit 0
fi
if [ -z "${TAVIK_BENCH_PRIVATE_MOUNTS:-}" ]; then
  exec unshare --mount --propagation private env TAVIK_BENCH_PRIVATE_MOUNTS=1 "$0" "$@"
fi
here=$(cd "$(dirname "$0")" && pwd)
dir=$work/podman
mkdir -p "$dir"
# shellcheck source=../common/podman.sh
. "$here/../common/podman.sh"
name=tavik-travel-bench-$$
cleanup() {
  podman_in "$dir" rm -f "$name" >/dev/null 2>&1 || true
  podman_in "$dir" rmi -af >/dev/null 2>&1 || true
}
trap cleanup EXIT

# busybox and the benchmark program (with its libraries) in one image.
"$here/../../tests/support/make-busybox-image.sh" "$dir/image.tar" localhost/tavik/travel-bench:latest "$bench"
image=$(podman_in "$dir" pull -q "oci-archive:$dir/image.tar")
if ! started=$(podman_in "$dir" run -d --name "$name" --network none "${podman_limits[@]}" "$image" "$bench" --hold "$mib" \
  /root 2>&1); then
  echo "podman: skipped: podman cannot start a container here: $(tail -n 1 <<<"$started")"
  exit 0
fi
for _ in $(seq 1 1200); do
  podman_in "$dir" exec "$name" test -f /root/ready 2>/dev/null && break
  sleep 0.25
done
podman_in "$dir" exec "$name" test -f /root/ready || { echo "podman: the workload did not start" >&2; exit 1; }
podman_in "$dir" container checkpoint --export "$dir/checkpoint.tar.zst" "$name" >/dev/null
peer_size=$(stat -c %s "$dir/checkpoint.tar.zst")
our_size=$(stat -c %s "$ours")
echo
echo "size against Podman (the same workload as a live process, checkpointed by podman container checkpoint --export)"
awk -v o="$our_size" -v p="$peer_size" \
  'BEGIN { printf "size: tavikctl %d bytes, podman %d bytes: %.4fx\n", o, p, o / p }'
