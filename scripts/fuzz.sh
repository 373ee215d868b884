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
# At most four targets per core run at once: on a small machine, two dozen at once would leave each
# input so little of a core that a slow one trips the per-input time-out.
max_running=$(( $(nproc) * 4 ))
declare -A names=()
failed=0
finish_one() {
  local pid
  if wait -n -p pid; then
    echo "fuzz: ${names[$pid]} ran ${seconds}s clean"
  else
    echo "fuzz: ${names[$pid]} FAILED" >&2
    tail -n 60 "$work/${names[$pid]}.log" >&2
    failed=1
  fi
  unset "names[$pid]"
}
for t in "${targets[@]}"; do
  while [ ${#names[@]} -ge "$max_running" ]; do finish_one; done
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
  names[$!]=$name
done
while [ ${#names[@]} -gt 0 ]; do finish_one; done
exit $failed
