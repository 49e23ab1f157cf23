#!/usr/bin/env bash
# Runs the whole test suite of a build directory, then the same suite in an
# AddressSanitizer + UndefinedBehaviorSanitizer build, the daemon's tests in
# a ThreadSanitizer build, and the fuzz targets for a bounded time. The extra
# builds live beside the main one (<build>-asan, <build>-tsan, <build>-fuzz).
#   TAVIK_ASAN=0        skips the ASan + UBSan build of the whole suite
#   TAVIK_TSAN=0        skips the TSan build
#   TAVIK_FUZZ=0        skips the fuzz targets
#   TAVIK_FUZZ_SECONDS  time per fuzz target (default 12)
set -euo pipefail
build=$(cd "${1:?build directory}" && pwd)
src=$(cd "$(dirname "$0")/.." && pwd)
jobs=$(nproc)

section() { printf '\n==== %s (%s)\n' "$1" "$(date +%T)"; }

# No retry: a test that fails once has found a fault or a race, and either
# must be fixed rather than voted away. The tests wait for events, not for
# time, so a loaded machine makes them slower, never red.
ctest_args=(--output-on-failure --timeout 900)

# The agent run by the tests finds CRIU where runc looks for it.
export PATH=/opt/tavik-criu/bin:$PATH

asan=$build-asan
tsan=$build-tsan
fuzz=$build-fuzz
daemon_tests=(tavik_flags_test tavik_form_test tavik_container_test tavik_watcher_test
  daemon_lifecycle_test daemon_http_test daemon_load_test semaphore_test process_test tavik_http_server_test
  hostile_http_input_test hostile_daemon_signals_test)

# Sanitizer builds: line tables are enough for the reports, and -O1 is what
# the sanitizers are tuned for; both compile much faster than -O2 -g.
sanitizer_build() {
  local dir=$1 kind=$2
  shift 2
  cmake -S "$src" -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTAVIK_SANITIZE="$kind" \
    -DTAVIK_BUILD_BENCH=OFF -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O1 -g1 -DNDEBUG" \
    -DCMAKE_C_FLAGS_RELWITHDEBINFO="-O1 -g1 -DNDEBUG" >/dev/null
  cmake --build "$dir" -j"$jobs" "$@"
}

# The extra builds compile in the background at the lowest priority while a
# suite runs: the suites spend most of their time waiting on containers, so
# the compiler gets the idle cores and the tests keep theirs. Each build
# writes its own log and a marker when it is done.
build_in_background() {
  rm -f "$build"/.bg-*.done "$build"/.bg-*.failed
  set -m # the background builds get a process group of their own
  (
    renice -n 19 -p "$BASHPID" >/dev/null
    step() {
      local name=$1
      shift
      if "$@" >"$build/bg-$name.log" 2>&1; then
        touch "$build/.bg-$name.done"
      else
        touch "$build/.bg-$name.failed"
      fi
    }
    [ "${TAVIK_ASAN:-1}" = 0 ] || step asan sanitizer_build "$asan" address
    [ "${TAVIK_TSAN:-1}" = 0 ] || step tsan sanitizer_build "$tsan" thread --target tavik "${daemon_tests[@]}"
    [ "${TAVIK_FUZZ:-1}" = 0 ] || step fuzz env CC=clang-16 CXX=clang++-16 sh -c \
      'cmake -S "$1" -B "$2" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null && cmake --build "$2" -j"$3" --target fuzzers' \
      build "$src/fuzz" "$fuzz" "$jobs"
  ) </dev/null &
  background=$!
  set +m
}

# Waits for one background build; its log is shown when it failed.
await_build() {
  local name=$1
  while [ ! -e "$build/.bg-$name.done" ] && [ ! -e "$build/.bg-$name.failed" ]; do
    if ! kill -0 "$background" 2>/dev/null; then break; fi
    sleep 2
  done
  if [ ! -e "$build/.bg-$name.done" ]; then
    tail -n 80 "$build/bg-$name.log" 2>/dev/null || true
    echo "the $name build failed"
    exit 1
  fi
}

build_in_background
# Whatever way the script ends, no compiler is left running.
trap 'kill -- "-$background" 2>/dev/null || true' EXIT

section "test suite"
(cd "$build" && ctest "${ctest_args[@]}")

if [ "${TAVIK_ASAN:-1}" != 0 ]; then
  section "AddressSanitizer + UndefinedBehaviorSanitizer build"
  await_build asan
  section "test suite under ASan + UBSan"
  # Leaks are checked too; a finding fails the test that hit it. Children
  # started by the tests (the agent, the daemon) inherit the options.
  (cd "$asan" && ASAN_OPTIONS=detect_leaks=1:abort_on_error=1:strict_string_checks=1:detect_stack_use_after_return=1 \
    UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 LSAN_OPTIONS=suppressions=$src/scripts/lsan.supp:print_suppressions=0 \
    ctest "${ctest_args[@]}")
fi

if [ "${TAVIK_TSAN:-1}" != 0 ]; then
  section "ThreadSanitizer build of the daemon"
  await_build tsan
  section "daemon tests under TSan"
  regex="^($(IFS='|'; echo "${daemon_tests[*]}"))\$"
  (cd "$tsan" && TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 \
    ctest "${ctest_args[@]}" -R "$regex")
fi

if [ "${TAVIK_FUZZ:-1}" != 0 ]; then
  section "fuzz targets"
  await_build fuzz
  "$src/fuzz/run.sh" "$fuzz"
fi
