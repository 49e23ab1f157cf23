#!/usr/bin/env bash
# Pass-through and handled-start cost of the agent against a bare exec wrapper.
set -euo pipefail
build=${1:?build directory}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
# A bundle whose spec names no checkpoint: start is read, then passed on.
(cd "$work" && runc spec)
"$build/bench/passthrough_bench" "$build/cmd/tavik-agent/tavik-agent" "$build/bench/bare_exec" "$work" "${ROUNDS:-200}"
