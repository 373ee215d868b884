#!/usr/bin/env bash
# Fails when a module includes a folder that is not below its own:
# support < platform, protocol < core, run_host < runtime < graph, plugins < agent < shell < window.
# The run host's program (src/run_host/) stands apart: nothing under src/ includes it.
set -euo pipefail
cd "$(dirname "$0")/.."

level() {
  case "$1" in
    support) echo 0 ;; platform | protocol) echo 1 ;; core | run_host) echo 2 ;; runtime) echo 3 ;;
    graph | plugins) echo 4 ;; agent) echo 5 ;; shell) echo 6 ;; window) echo 7 ;; *) echo -1 ;;
  esac
}

status=0
while IFS= read -r line; do
  file=${line%%:*}
  target=$(sed -E 's/.*#include "([^"/]+)\/.*/\1/' <<<"$line")
  own=$(cut -d/ -f2 <<<"$file")
  [ "$target" = "$own" ] && continue
  if [ "$target" = run_host ]; then
    echo "check-layers: $line (only the run host's own program includes run_host/)" >&2
    status=1
    continue
  fi
  own_level=$(level "$own")
  target_level=$(level "$target")
  if [ "$target_level" -lt 0 ] || [ "$target_level" -ge "$own_level" ]; then
    echo "check-layers: $line (a $own module may include only folders below $own)" >&2
    status=1
  fi
done < <(grep -rnE '^#include "[^"/]+/' src --include='*.hpp' --include='*.cpp')
exit $status
