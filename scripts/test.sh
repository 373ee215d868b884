#!/usr/bin/env bash
# Installs what is missing, builds the node under AddressSanitizer and UndefinedBehaviorSanitizer, runs
# every test and the page's tests, then builds the fuzz targets and runs each for a bounded time on its
# seed corpus.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install-deps.sh
scripts/check-layers.sh

jobs=$(nproc)
cmake --preset asan
cmake --build --preset asan -j "$jobs"
ctest --preset asan -j "$jobs"

# The desktop program itself, on a virtual display and a private session bus.
timeout 900 xvfb-run -a -s "-screen 0 1600x1200x24" dbus-run-session -- build/asan/tests/desktop_tests
# The whole node driven from outside: the program against the fake account service, relay and runtime.
timeout 900 xvfb-run -a -s "-screen 0 1600x1200x24" dbus-run-session -- build/asan/tests/e2e_tests

# The page's own tests: its logic, and its views in Debian's chromium against a mock of the shell's
# bridge (the build above installed its packages with npm ci).
(cd web && timeout 1200 npm test)

cmake --preset fuzz
cmake --build --preset fuzz -j "$jobs"
scripts/fuzz.sh "${FUZZ_SECONDS:-30}"
