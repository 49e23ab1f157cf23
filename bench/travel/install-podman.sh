#!/usr/bin/env bash
# Debian's podman, for the size comparison of bench/travel/run.sh only (the
# tests do not use it). It installs beside containerd and runc and changes
# neither.
set -euo pipefail
DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends podman
