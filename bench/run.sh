#!/usr/bin/env bash
# Builds the benchmarks (optimised, with the tests' loopback servers) and runs them.
# Usage: bench/run.sh [MiB per body]
set -euo pipefail
cd "$(dirname "$0")/.."
cmake -S . -B build/bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DNODE_BENCH=ON >/dev/null
cmake --build build/bench -j "${JOBS:-2}" --target large_body_bench graph_bundle_bench
build/bench/bench/large_body_bench "${1:-1024}"
build/bench/bench/graph_bundle_bench "${1:-1024}"
