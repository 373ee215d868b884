#!/usr/bin/env bash
# The page build runs when a page source changes and not otherwise. Builds only the generated table
# (the page and its packing, never the C++ after it); the one source whose time is moved gets its old
# time back, and since its content is unchanged the table keeps its content and time.
# Usage: page_rebuild_test.sh <ninja> <build dir> <source dir>
set -euo pipefail
ninja=$1 build=$2 src=$3
page=web/page.stamp
table=web/web_assets_table.cpp
failed=0

build_table() { "$ninja" -C "$build" "$table" 2>&1; }
expect_steps() {  # <case> <yes|no>
  local out
  out=$(build_table)
  for step in "Building the page" "Packing the page"; do
    if [ "$2" = yes ] && ! grep -q "$step" <<<"$out"; then
      echo "FAIL ($1): no \"$step\" step ran:" >&2
      echo "$out" >&2
      failed=1
    elif [ "$2" = no ] && grep -q "$step" <<<"$out"; then
      echo "FAIL ($1): \"$step\" ran for an unchanged page:" >&2
      echo "$out" >&2
      failed=1
    fi
  done
}

build_table >/dev/null  # up to date first (a no-op after a normal build)
table_before=$(stat -c %Y.%s "$build/$table")
expect_steps "unchanged" no

# Every page source is an input of the page build.
inputs=$("$ninja" -C "$build" -t query "$page")
while IFS= read -r file; do
  if ! grep -qF -- "$src/$file" <<<"$inputs"; then
    echo "FAIL: $file is not an input of the page build" >&2
    failed=1
  fi
done < <(cd "$src" && { find web/src web/public -type f; ls web/index.html web/package.json web/package-lock.json \
  web/vite.config.ts web/tsconfig.json web/.npmrc; })

# A changed source rebuilds the page and repacks it.
source_file="$src/web/src/app.tsx"
saved=$(mktemp)
touch -r "$source_file" "$saved"
trap 'touch -r "$saved" "$source_file"; rm -f "$saved"' EXIT
touch -d "@$(($(date +%s) + 2))" "$source_file"
expect_steps "changed" yes
touch -r "$saved" "$source_file"
expect_steps "restored" no

# Same content in, same table out: nothing after the table needs recompiling.
if [ "$(stat -c %Y.%s "$build/$table")" != "$table_before" ]; then
  echo "FAIL: the table was rewritten although the page did not change" >&2
  failed=1
fi

if [ "$failed" -eq 0 ]; then echo "page_rebuild: ok"; fi
exit "$failed"
