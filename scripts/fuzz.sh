#!/usr/bin/env bash
# Runs every built fuzz target for a bounded time on a scratch copy of its seed corpus.
# Usage: scripts/fuzz.sh [seconds per target]
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=${1:-30}
bin=build/asan/fuzzers
shopt -s nullglob
targets=("$bin"/*_fuzz)
if [ ${#targets[@]} -eq 0 ]; then
  echo "fuzz: no targets built under $bin" >&2
  exit 1
fi

artifacts=build/asan/fuzz-artifacts
mkdir -p "$artifacts"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
pids=()
names=()
for t in "${targets[@]}"; do
  name=$(basename "$t" _fuzz)
  mkdir -p "$work/$name"
  # A target may add flags in tests/fuzz/<name>.flags: those that run a loopback server thread check
  # for leaks only at exit, since a check after every input (threads never balance their
  # allocations per input) would cost more than the input.
  extra=()
  if [ -f "tests/fuzz/$name.flags" ]; then read -r -a extra <"tests/fuzz/$name.flags"; fi
  # New inputs go to the scratch directory, never into the committed seeds.
  "$t" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -print_final_stats=0 -artifact_prefix="$artifacts/${name}-" \
    "${extra[@]}" "$work/$name" "tests/fuzz/corpus/$name" >"$work/$name.log" 2>&1 &
  pids+=($!)
  names+=("$name")
done

failed=0
for i in "${!pids[@]}"; do
  if wait "${pids[$i]}"; then
    echo "fuzz: ${names[$i]} ran ${seconds}s clean"
  else
    echo "fuzz: ${names[$i]} FAILED" >&2
    tail -n 60 "$work/${names[$i]}.log" >&2
    failed=1
  fi
done
exit $failed
