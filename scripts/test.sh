#!/usr/bin/env bash
# Installs what is missing, builds the node under AddressSanitizer and UndefinedBehaviorSanitizer (with
# the fuzz targets in the same tree), runs every test and the page's tests, then runs each fuzz target
# for a bounded time on its seed corpus. Every phase runs even when one before it failed, so one run
# shows every failure; the failed phases are named at the end and the script then exits 1.
set -uo pipefail
cd "$(dirname "$0")/.."

# Each phase's wall time goes to the log, so a slow phase shows where CI time goes.
failed=()
phase() {
  local name=$1 start=$SECONDS status=0
  shift
  "$@" || status=$?
  if [ "$status" -eq 0 ]; then
    echo "test.sh: $name took $((SECONDS - start)) s"
  else
    echo "test.sh: $name FAILED (exit status $status) after $((SECONDS - start)) s"
    failed+=("$name")
  fi
}

phase install scripts/install-deps.sh  # the whole list, the tests' packages too
phase layers scripts/check-layers.sh

# Clang 16's own symbolizer for every phase (and the programs the tests start), so a sanitizer report
# names functions and lines; the one first on the path may be another version's, which cannot read
# these binaries.
export ASAN_SYMBOLIZER_PATH=/usr/lib/llvm-16/bin/llvm-symbolizer
export UBSAN_SYMBOLIZER_PATH=$ASAN_SYMBOLIZER_PATH

jobs=$(nproc)
phase configure cmake --preset asan
phase build cmake --build --preset asan -j "$jobs"
# Most tests wait on timers, children and sockets rather than the CPU, so on a small machine more run
# at once than there are cores; past eight at once the timing tests start to starve each other.
ctest_jobs=$((jobs * 3))
if [ "$ctest_jobs" -gt 8 ]; then ctest_jobs=$((jobs > 8 ? jobs : 8)); fi
phase ctest ctest --preset asan -j "$ctest_jobs"

# The desktop program itself, on a virtual display and a private session bus.
phase desktop timeout 900 xvfb-run -a -s "-screen 0 1600x1200x24" dbus-run-session -- build/asan/tests/desktop_tests
# The whole node driven from outside: the program against the fake account service, relay and runtime.
phase e2e timeout 900 xvfb-run -a -s "-screen 0 1600x1200x24" dbus-run-session -- build/asan/tests/e2e_tests

# The page's own tests: its logic, and its views in Debian's chromium against a mock of the shell's
# bridge (the build above installed its packages with npm ci).
phase page bash -c 'cd web && timeout 1200 npm test'

phase fuzz scripts/fuzz.sh "${FUZZ_SECONDS:-30}"
if [ ${#failed[@]} -gt 0 ]; then
  echo "test.sh: failed phases: ${failed[*]} (after $SECONDS s)" >&2
  exit 1
fi
echo "test.sh: all done in $SECONDS s"
