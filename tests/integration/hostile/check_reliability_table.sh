#!/usr/bin/env bash
# Keeps docs/reliability.md true to the tests: every test case it names
# (`Suite.Case`) is defined in the sources, every ctest test it names is
# registered in this build, and every fuzz target has its source and corpus.
set -euo pipefail
src=${1:?source directory}
build=${2:?build directory}
doc=$src/docs/reliability.md
registered=$(ctest --test-dir "$build" -N | sed -n 's/^ *Test *#[0-9]*: //p')
bad=0

for ref in $(grep -o '`[A-Za-z]*Test\.[A-Za-z]*`' "$doc" | tr -d '`' | sort -u); do
  suite=${ref%%.*} name=${ref#*.}
  if ! grep -rqE "TEST(_F)?\($suite, $name\)" "$src/pkg" "$src/cmd" "$src/tests"; then
    echo "docs/reliability.md names $ref, which no test defines"; bad=1
  fi
done
for t in $(grep -o '`[a-z0-9_]*_test`' "$doc" | tr -d '`' | sort -u) \
         $(grep -o '`fuzz_replay_[a-z_]*`' "$doc" | tr -d '`' | sort -u); do
  if ! grep -qx "$t" <<<"$registered"; then
    echo "docs/reliability.md names $t, which is not a test of this build"; bad=1
  fi
done
for f in $(grep -o '`fuzz_[a-z_]*`' "$doc" | tr -d '`' | grep -v '^fuzz_replay_' | sort -u); do
  if [ ! -f "$src/fuzz/$f.cpp" ] || [ -z "$(ls -A "$src/fuzz/corpus/$f" 2>/dev/null)" ]; then
    echo "docs/reliability.md names fuzz target $f without source or seed corpus"; bad=1
  fi
done
[ $bad = 0 ] && echo "docs/reliability.md: every named test exists"
exit $bad
