#!/usr/bin/env bash
# Installs what is missing, builds a release and starts the ostrel-node desktop program (it needs a
# graphical session; "--background" starts it with its window hidden).
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install-deps.sh
cmake --preset release
cmake --build --preset release -j "$(nproc)"

exec build/release/ostrel-node "$@"
