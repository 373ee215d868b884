#!/usr/bin/env bash
# Installs what is missing, builds a release and starts the ostrel-node program.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install-deps.sh
cmake --preset release
cmake --build --preset release -j "$(nproc)"

program=build/release/ostrel-node
if [ ! -x "$program" ]; then
  echo "run: the node library is built, but the ostrel-node desktop program does not exist yet;" >&2
  echo "run: there is nothing to start." >&2
  exit 0
fi
exec "$program" "$@"
