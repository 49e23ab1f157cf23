#!/usr/bin/env bash
# Keeps docs/reliability.md true to the tests. Every row of a table with an
# "Assertion" column names where it is shown (test cases `Suite.Case`, fuzz
# targets, or `scripts/run-tests.sh`) and quotes, in backticks, the check
# that shows it. Each quoted check must occur in the body of a named test
# case (or of a helper of the same file that the body calls), in a named
# fuzz target's source, or in the named script; and every row must quote at
# least one real check (EXPECT_, ASSERT_ or a fuzz Check). Besides, every
# ctest test named is registered in this build and every fuzz target has
# its source and seed corpus.
set -euo pipefail
src=${1:?source directory}
build=${2:?build directory}
doc=$src/docs/reliability.md
registered=$(ctest --test-dir "$build" -N | sed -n 's/^ *Test *#[0-9]*: //p')
bad=0
fail() {
  echo "docs/reliability.md: $*"
  bad=1
}

# The body of the block that starts at line $2 of file $1: up to the first
# line that is the opening line's indentation followed by "}" (the tree is
# clang-formatted, so this is the block's own closing brace).
block_at() {
  awk -v start="$2" 'NR == start { match($0, /^ */); indent = substr($0, 1, RLENGTH) }
    NR >= start { print; if (NR > start && $0 == indent "}") exit }' "$1"
}

# The body of TEST(Suite, Case) or TEST_F(Suite, Case), followed by the
# bodies of the functions of the same file that it calls (one level).
test_scope() {
  local suite=$1 name=$2 file line body callee def
  file=$(grep -rlE "^TEST(_F)?\($suite, $name\)" "$src/pkg" "$src/cmd" "$src/tests" | head -n 1) || true
  [ -n "$file" ] || return 1
  line=$(grep -nE "^TEST(_F)?\($suite, $name\)" "$file" | head -n 1 | cut -d: -f1)
  body=$(block_at "$file" "$line")
  printf '%s\n' "$body"
  for callee in $(grep -oE '\b[A-Z][A-Za-z0-9]*\(' <<<"$body" | tr -d '(' | sort -u); do
    def=$(grep -nE "^ *[A-Za-z].*[ :*&]$callee\([^;]*\) (const )?\{$" "$file" | head -n 1 | cut -d: -f1) || true
    [ -n "$def" ] && block_at "$file" "$def"
  done
  return 0
}

# Rows of the tables that carry an "Assertion" column: line number, the
# "Command" cell and the "Assertion" cell, separated by tabs.
rows=$(awk -F'|' '
  /^\|/ {
    if ($0 ~ /\| *Assertion *\|/) { for (i = 2; i < NF; ++i) { h = $i; gsub(/^ +| +$/, "", h); col[h] = i }; on = 1; next }
    if (!on || $0 ~ /^\| *---/) next
    print NR "\t" $(col["Command"]) "\t" $(col["Assertion"])
    next
  }
  { on = 0 }' "$doc")
[ -n "$rows" ] || fail "no table with an Assertion column"

while IFS=$'\t' read -r lineno command assertion; do
  where="line $lineno"
  scope=""
  for ref in $(grep -oE '`[A-Za-z]+Test\.[A-Za-z]+`' <<<"$command" | tr -d '`'); do
    if ! part=$(test_scope "${ref%%.*}" "${ref#*.}"); then
      fail "$where names $ref, which no test defines"
      continue
    fi
    scope+=$part$'\n'
  done
  for t in $(grep -oE '`fuzz_[a-z_]+`' <<<"$command" | tr -d '`' | grep -v '^fuzz_replay_'); do
    [ -f "$src/fuzz/$t.cpp" ] && scope+=$(cat "$src/fuzz/$t.cpp")$'\n'
  done
  grep -q '`scripts/run-tests.sh`' <<<"$command" && scope+=$(cat "$src/scripts/run-tests.sh")$'\n'
  [ -n "$scope" ] || fail "$where names no test, fuzz target or script"

  checks=0
  fragments=$(grep -oE '`[^`]+`' <<<"$assertion" | sed 's/^`//; s/`$//') || true
  [ -n "$fragments" ] || fail "$where quotes no assertion"
  while IFS= read -r fragment; do
    [ -n "$fragment" ] || continue
    if ! grep -qF -- "$fragment" <<<"$scope"; then
      fail "$where quotes \"$fragment\", which the tests it names do not hold"
      continue
    fi
    case $fragment in
      EXPECT_* | ASSERT_* | *Check\(*) checks=$((checks + 1)) ;;
    esac
    grep -q '`scripts/run-tests.sh`' <<<"$command" && checks=$((checks + 1))
  done <<<"$fragments"
  [ "$checks" -gt 0 ] || fail "$where quotes no EXPECT_, ASSERT_ or Check"
done <<<"$rows"

for t in $(grep -o '`[a-z0-9_]*_test`' "$doc" | tr -d '`' | sort -u) \
         $(grep -o '`fuzz_replay_[a-z_]*`' "$doc" | tr -d '`' | sort -u); do
  grep -qx "$t" <<<"$registered" || fail "names $t, which is not a test of this build"
done
for f in $(grep -o '`fuzz_[a-z_]*`' "$doc" | tr -d '`' | grep -v '^fuzz_replay_' | sort -u); do
  if [ ! -f "$src/fuzz/$f.cpp" ] || [ -z "$(ls -A "$src/fuzz/corpus/$f" 2>/dev/null)" ]; then
    fail "names fuzz target $f without source or seed corpus"
  fi
done
[ $bad = 0 ] && echo "docs/reliability.md: every row is tied to a check that its tests hold"
exit $bad
