# Podman as the benchmarks run it, sourced by their scripts: its storage and
# run state below a directory of the benchmark's own, the cgroupfs manager and
# a file for events (no systemd here), and Debian's runc, which finds the
# CRIU first on PATH. The limits are ones runc may set on the container's first
# process: Podman asks for more open files than the hard limit here otherwise.
#   podman_in DIR ARGS...
podman_in() {
  local dir=$1
  shift
  podman --root "$dir/root" --runroot "$dir/run" --storage-driver overlay --cgroup-manager cgroupfs \
    --events-backend file --runtime runc "$@"
}
podman_limits=(--ulimit "nofile=$(ulimit -Sn):$(ulimit -Hn)" --ulimit "nproc=4096:4096")
