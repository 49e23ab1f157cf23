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

section "test suite"
(cd "$build" && ctest "${ctest_args[@]}")
# The agent run by the tests finds CRIU where runc looks for it.
export PATH=/opt/tavik-criu/bin:$PATH

if [ "${TAVIK_ASAN:-1}" != 0 ]; then
  section "AddressSanitizer + UndefinedBehaviorSanitizer build"
  asan=$build-asan
  cmake -S "$src" -B "$asan" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTAVIK_SANITIZE=address >/dev/null
  cmake --build "$asan" -j"$jobs"
  section "test suite under ASan + UBSan"
  # Leaks are checked too; a finding fails the test that hit it. Children
  # started by the tests (the agent, the daemon) inherit the options.
  (cd "$asan" && ASAN_OPTIONS=detect_leaks=1:abort_on_error=1:strict_string_checks=1:detect_stack_use_after_return=1 \
    UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 LSAN_OPTIONS=suppressions=$src/scripts/lsan.supp:print_suppressions=0 \
    ctest "${ctest_args[@]}")
fi

if [ "${TAVIK_TSAN:-1}" != 0 ]; then
  section "ThreadSanitizer build of the daemon"
  tsan=$build-tsan
  cmake -S "$src" -B "$tsan" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTAVIK_SANITIZE=thread >/dev/null
  daemon_tests=(tavik_flags_test tavik_form_test tavik_container_test tavik_watcher_test
    daemon_lifecycle_test daemon_http_test daemon_load_test semaphore_test process_test tavik_http_server_test
    hostile_http_input_test hostile_daemon_signals_test)
  cmake --build "$tsan" -j"$jobs" --target tavik "${daemon_tests[@]}"
  section "daemon tests under TSan"
  regex="^($(IFS='|'; echo "${daemon_tests[*]}"))\$"
  (cd "$tsan" && TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 \
    ctest "${ctest_args[@]}" -R "$regex")
fi

if [ "${TAVIK_FUZZ:-1}" != 0 ]; then
  section "fuzz targets"
  "$src/fuzz/run.sh" "$build-fuzz"
fi
