#!/usr/bin/env bash
# Builds the fuzz targets with clang in build directory $1 and runs each for
# TAVIK_FUZZ_SECONDS (default 12) from its seed corpus in fuzz/corpus/<target>.
# New inputs go to <build>/new-inputs, never into the repository. A crash
# leaves its input in <build>/crashes/<target>/: add it to the target's
# corpus directory, where it is replayed by the normal test run from then on.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
build=${1:?build directory}
seconds=${TAVIK_FUZZ_SECONDS:-12}
# Suppressions match function names: the reports must be symbolized.
export LSAN_OPTIONS=suppressions=$here/../scripts/lsan.supp:print_suppressions=0
ASAN_SYMBOLIZER_PATH=$(command -v llvm-symbolizer-16 || command -v llvm-symbolizer || true)
export ASAN_SYMBOLIZER_PATH

CC=clang-16 CXX=clang++-16 cmake -S "$here" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" -j"$(nproc)" --target fuzzers
build=$(cd "$build" && pwd)

declare -A max_len=(
  [fuzz_shim_args]=4096 [fuzz_agent_config]=8192 [fuzz_bundle_spec]=16384
  [fuzz_checkpoint_request]=8192 [fuzz_changeset_apply]=65536)

failed=()
for target in fuzz_shim_args fuzz_agent_config fuzz_bundle_spec fuzz_checkpoint_request fuzz_changeset_apply; do
  # Not below /tmp: some targets put a private tmpfs over it.
  scratch=$build/new-inputs/$target
  rm -rf "$scratch"
  mkdir -p "$scratch"
  crashes=$build/crashes/$target
  mkdir -p "$crashes"
  echo "== $target: ${seconds}s"
  # -close_fd_mask=1: the code under test logs to standard output.
  if ! "$build/$target" "$scratch" "$here/corpus/$target" -max_total_time="$seconds" -timeout=10 \
      -rss_limit_mb=2048 -max_len="${max_len[$target]}" -close_fd_mask=1 -print_final_stats=1 \
      -artifact_prefix="$crashes/" 2>"$build/$target.log"; then
    failed+=("$target")
    tail -n 60 "$build/$target.log"
    echo "$target: crash input kept in $crashes/"
  fi
  grep -E '^(#[0-9]+.*DONE|stat::number_of_executed_units|stat::new_units_added)' "$build/$target.log" || true
  rm -rf "$scratch"
done

if [ ${#failed[@]} -ne 0 ]; then
  echo "fuzz: findings in: ${failed[*]}"
  exit 1
fi
echo "fuzz: every target ran ${seconds}s without a finding"
