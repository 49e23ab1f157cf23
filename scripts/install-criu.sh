#!/usr/bin/env bash
# Installs a private CRIU 4.2 under /opt/tavik-criu without touching the host's
# packages. bookworm's own criu cannot dump on current kernels, so the newer
# build is taken from the trixie and forky suites of the host's own mirror and
# started through the loader it was built with. Put /opt/tavik-criu/bin first
# on PATH: runc finds criu there.
set -euo pipefail

prefix=${TAVIK_CRIU_PREFIX:-/opt/tavik-criu}
wrapper=$prefix/bin/criu

if [ -x "$wrapper" ] && "$wrapper" --version 2>/dev/null | grep -q 'Version: 4\.'; then
  exit 0
fi

# The host's Debian mirror, from a deb822 source or a one-line source.
mirror=$(awk '/^URIs:/ {print $2; exit}' /etc/apt/sources.list.d/debian.sources 2>/dev/null || true)
if [ -z "$mirror" ]; then
  mirror=$(awk '$1 == "deb" && $0 !~ /security/ {print $2; exit}' /etc/apt/sources.list 2>/dev/null || true)
fi
[ -n "$mirror" ] || { echo "install-criu: no Debian mirror found in the host's apt sources" >&2; exit 1; }

state=$(mktemp -d)
trap 'rm -rf "$state"' EXIT
mkdir -p "$state/lists/partial" "$state/archives/partial"
cat >"$state/sources.list" <<SRC
deb [signed-by=/usr/share/keyrings/debian-archive-keyring.gpg] $mirror trixie main
deb [signed-by=/usr/share/keyrings/debian-archive-keyring.gpg] $mirror forky main
SRC

apt_private=(
  -o "Dir::Etc::sourcelist=$state/sources.list"
  -o Dir::Etc::sourceparts=/nonexistent
  -o "Dir::State::Lists=$state/lists"
  -o "Dir::Cache::Archives=$state/archives"
  -o APT::Get::List-Cleanup=false
  # the private state lives in a root-only temporary directory
  -o APT::Sandbox::User=root
  -qq
)
apt-get "${apt_private[@]}" update >/dev/null

# A pinned version when the suite still has it, otherwise its current one.
download() {
  local name=$1 version=$2 suite=$3
  (cd "$state/archives" &&
    { apt-get "${apt_private[@]}" download "$name=$version" >/dev/null 2>&1 ||
      apt-get "${apt_private[@]}" -t "$suite" download "$name/$suite" >/dev/null; })
}
download criu 4.2.1-1 forky
download libnet9 '*' forky
download libnl-3-200 '*' forky
download libc6 2.41-12 trixie

rm -rf "$prefix.new"
mkdir -p "$prefix.new/bin"
for deb in "$state"/archives/*.deb; do
  dpkg-deb -x "$deb" "$prefix.new"
done
lib=$prefix/usr/lib/x86_64-linux-gnu
cat >"$prefix.new/bin/criu" <<WRAP
#!/bin/sh
exec $lib/ld-linux-x86-64.so.2 --library-path $lib $prefix/usr/sbin/criu "\$@"
WRAP
chmod 0755 "$prefix.new/bin/criu"
rm -rf "$prefix"
mv "$prefix.new" "$prefix"
"$wrapper" --version | head -n 1
