#!/usr/bin/env bash
# Builds an OCI image layout tar of a busybox root file system from Debian's
# busybox-static, for tests that need an image while no registry is
# reachable: make-busybox-image.sh OUT.tar [IMAGE-NAME [PROGRAM|DIR...]]
# Each PROGRAM (a host path, such as /usr/bin/redis-server from Debian's
# package) is copied in at its own path together with the shared libraries
# and the loader it needs; the files of each DIR are added to the root file
# system as they are.
# The image is named by the "io.containerd.image.name" annotation, so
# `ctr images import OUT.tar` registers it under IMAGE-NAME.
set -euo pipefail
out=${1:?output tar}
name=${2:-localhost/tavik/busybox:latest}
busybox=$(command -v busybox || true)
[ -x /bin/busybox ] && busybox=/bin/busybox
[ -n "$busybox" ] || { echo "busybox-static is not installed" >&2; exit 1; }

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
rootfs=$work/rootfs
mkdir -p "$rootfs"/{bin,dev,proc,sys,etc,tmp,root,var,run}
chmod 1777 "$rootfs/tmp"
cp "$busybox" "$rootfs/bin/busybox"
for applet in $("$busybox" --list); do
  [ "$applet" = busybox ] || ln -s busybox "$rootfs/bin/$applet"
done
shift $(($# < 2 ? $# : 2))
for program in "$@"; do
  if [ -d "$program" ]; then continue; fi
  [ -x "$program" ] || { echo "$program is not an installed program" >&2; exit 1; }
  # The program, then every library ldd resolves and the loader, each at the
  # path the dynamic loader will look for it.
  for file in "$program" $(ldd "$program" | awk '$2 == "=>" && $3 ~ /^\// {print $3} $1 ~ /^\// {print $1}'); do
    mkdir -p "$rootfs$(dirname "$file")"
    cp -L "$file" "$rootfs$file"
  done
done
echo 'root:x:0:0:root:/root:/bin/sh' >"$rootfs/etc/passwd"
echo 'root:x:0:' >"$rootfs/etc/group"
for dir in "$@"; do
  if [ -d "$dir" ]; then cp -a "$dir/." "$rootfs/"; fi
done

layout=$work/layout
mkdir -p "$layout/blobs/sha256"
blob() { # file -> prints "digest size", stores the blob
  local d s
  d=$(sha256sum "$1" | cut -d' ' -f1)
  s=$(stat -c %s "$1")
  cp "$1" "$layout/blobs/sha256/$d"
  echo "$d $s"
}

tar --sort=name --mtime=@0 --owner=0 --group=0 --numeric-owner -cf "$work/layer.tar" -C "$rootfs" .
read -r layer_digest layer_size < <(blob "$work/layer.tar")

arch=$(dpkg --print-architecture 2>/dev/null || echo amd64)
printf '{"architecture":"%s","os":"linux","config":{"Env":["PATH=/usr/sbin:/usr/bin:/sbin:/bin"],"Cmd":["/bin/sh"]},"rootfs":{"type":"layers","diff_ids":["sha256:%s"]}}' \
  "$arch" "$layer_digest" >"$work/config.json"
read -r config_digest config_size < <(blob "$work/config.json")

printf '{"schemaVersion":2,"mediaType":"application/vnd.oci.image.manifest.v1+json","config":{"mediaType":"application/vnd.oci.image.config.v1+json","digest":"sha256:%s","size":%s},"layers":[{"mediaType":"application/vnd.oci.image.layer.v1.tar","digest":"sha256:%s","size":%s}]}' \
  "$config_digest" "$config_size" "$layer_digest" "$layer_size" >"$work/manifest.json"
read -r manifest_digest manifest_size < <(blob "$work/manifest.json")

printf '{"imageLayoutVersion":"1.0.0"}' >"$layout/oci-layout"
printf '{"schemaVersion":2,"manifests":[{"mediaType":"application/vnd.oci.image.manifest.v1+json","digest":"sha256:%s","size":%s,"annotations":{"io.containerd.image.name":"%s","org.opencontainers.image.ref.name":"latest"}}]}' \
  "$manifest_digest" "$manifest_size" "$name" >"$layout/index.json"

tar --sort=name --mtime=@0 --owner=0 --group=0 --numeric-owner -cf "$out" -C "$layout" .
