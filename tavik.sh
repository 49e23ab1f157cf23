#!/usr/bin/env bash
# The project's entry points. Run as root on a Debian bookworm machine.
#   ./tavik.sh demo    install, build, and checkpoint and restore a real container
#   ./tavik.sh test    install, build, and run every test
#   ./tavik.sh build   install and build only
#   ./tavik.sh bench   install, build and run the benchmarks
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
build=${TAVIK_BUILD:-$here/build}

deps() { "$here/scripts/install-deps.sh"; }

# compile [BENCH]: BENCH=OFF leaves the benchmarks out; the test run does not
# need them, and CI builds from nothing within its time.
compile() {
  deps
  cmake -S "$here" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DTAVIK_BUILD_BENCH="${1:-ON}" >/dev/null
  cmake --build "$build" -j"$(nproc)"
}

# Private CRIU first on PATH: runc finds criu there.
export PATH=/opt/tavik-criu/bin:$PATH

case "${1:-}" in
  build) compile ;;
  test)
    compile OFF
    "$here/scripts/run-tests.sh" "$build"
    ;;
  demo)
    compile
    exec "$here/scripts/demo.sh" "$build"
    ;;
  bench)
    compile
    exec "$here/scripts/bench.sh" "$build"
    ;;
  *)
    sed -n '2,7p' "$0" | sed 's/^# \{0,1\}//'
    exit 2
    ;;
esac
