# Sourced by scripts that must use the system's fixed host paths without
# touching the host's: call isolate_host_paths in a process that runs in its
# own mount namespace (unshare -m --propagation private). /tmp becomes a fresh
# tmpfs; /etc, /var/log, /var/lib and /run (so /var/run) become overlays of
# the host's directories whose writes land in that tmpfs and vanish with the
# namespace.
isolate_host_paths() {
  mount -t tmpfs -o mode=1777 tmpfs /tmp
  local dir name
  for dir in /etc /var/log /var/lib /run; do
    name=$(echo "${dir#/}" | tr / _)
    mkdir -p "/tmp/.host-overlays/$name/upper" "/tmp/.host-overlays/$name/work"
    mount -t overlay overlay \
      -o "lowerdir=$dir,upperdir=/tmp/.host-overlays/$name/upper,workdir=/tmp/.host-overlays/$name/work" "$dir"
  done
}
