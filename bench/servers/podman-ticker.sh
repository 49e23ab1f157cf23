#!/usr/bin/env bash
# The servers benchmark's Podman peer: the same ticker in a Podman container,
# checkpointed the way Podman does it (`podman container checkpoint
# --leave-running`), with the same runc and CRIU as ours. The benchmark runs
# it inside its own private mount namespace, so Podman's mounts go with it.
#   podman-ticker.sh start DIR IMAGE_TAR PROGRAM [ARGS...]   prints the program's PID
#   podman-ticker.sh checkpoint DIR
#   podman-ticker.sh stop DIR
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=../common/podman.sh
. "$here/../common/podman.sh"
command=${1:?start, checkpoint or stop}
dir=${2:?work directory}
name=tavik-servers-bench
case $command in
  start)
    image_tar=${3:?image tar}
    shift 3
    mkdir -p "$dir"
    image=$(podman_in "$dir" pull -q "oci-archive:$image_tar")
    podman_in "$dir" run -d --name "$name" --network none "${podman_limits[@]}" "$image" "$@" >/dev/null
    podman_in "$dir" inspect -f '{{.State.Pid}}' "$name"
    ;;
  checkpoint)
    podman_in "$dir" container checkpoint --leave-running "$name" >/dev/null
    ;;
  stop)
    podman_in "$dir" rm -f -t 0 "$name" >/dev/null 2>&1 || true
    podman_in "$dir" rmi -af >/dev/null 2>&1 || true
    ;;
  *)
    echo "podman-ticker.sh: unknown command $command" >&2
    exit 2
    ;;
esac
