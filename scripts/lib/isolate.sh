# Sourced by scripts that must use the system's fixed host paths without
# touching the host's: call isolate_host_paths in a process that runs in its
# own mount namespace (unshare -m --propagation private). /tmp becomes a fresh
# tmpfs (directories given as arguments stay visible when they lie below
# /tmp); /etc, /var/log, /var/lib and /run (so /var/run) become overlays of the
# host's directories whose writes land in a private tmpfs on /dev/shm and
# vanish with the namespace.
isolate_host_paths() {
  local scratch=/dev/shm dir name keep=()
  mount -t tmpfs -o mode=1777 tmpfs "$scratch"
  for dir in "$@"; do
    case "$dir" in /tmp/*) keep+=("$dir") ;; esac
  done
  if [ "${#keep[@]}" -gt 0 ]; then
    mkdir -p "$scratch/.host-tmp" && mount --rbind /tmp "$scratch/.host-tmp"
  fi
  mount -t tmpfs -o mode=1777 tmpfs /tmp
  for dir in "${keep[@]}"; do
    mkdir -p "$dir" && mount --rbind "$scratch/.host-tmp/${dir#/tmp/}" "$dir"
  done
  for dir in /etc /var/log /var/lib /run; do
    name=$(echo "${dir#/}" | tr / _)
    mkdir -p "$scratch/.host-overlays/$name/upper" "$scratch/.host-overlays/$name/work"
    mount -t overlay overlay \
      -o "lowerdir=$dir,upperdir=$scratch/.host-overlays/$name/upper,workdir=$scratch/.host-overlays/$name/work" "$dir"
  done
}
