#!/usr/bin/env bash
# `cmake --install` into a temporary prefix, as a user installs the program: the program itself, its
# window program and run host among the helper programs (where the program looks for them), the desktop entry that
# puts it in the desktop's application menu (valid for desktop-file-validate, its Exec naming the
# installed program as GLib reads it back), and the hicolor icons in their sizes.
# Usage: install_test.sh <cmake> <build dir> <desktop_entry_exec>
set -euo pipefail
cmake=$1 build=$2 read_exec=$3
root=$(mktemp -d "${TMPDIR:-/tmp}/ostrel-install-test.XXXXXX")
trap 'rm -rf "$root"' EXIT
# What the entry's Exec must quote and escape: a blank, a dollar sign, a backtick and a double quote
# in the prefix. (Not a backslash, which CMake takes for a path separator, nor a percent sign, which
# GLib looks for unexpanded when it checks that the program exists.)
prefix="$root/pre fix\$1\`x\"y"
failed=0
fail() { echo "FAIL: $*" >&2; failed=1; }

# An install run as root must leave the build tree to its user: it writes nothing there but its
# manifest.
stamp="$root/before-install"
touch "$stamp"
if ! out=$("$cmake" --install "$build" --prefix "$prefix" 2>&1); then
  echo "$out" >&2
  fail "cmake --install failed"
  exit 1
fi

written=$(find "$build" -maxdepth 2 -type f -newer "$stamp" ! -name install_manifest.txt ! -path "$build/Testing/*")
[ -z "$written" ] || fail "the install wrote into the build tree: $written"

program="$prefix/bin/ostrel-node"
entry="$prefix/share/applications/com.ostrel.node.desktop"
[ -x "$program" ] || fail "no program at $program"
cmp -s "$program" "$build/ostrel-node" || fail "the installed program is not the built one"
window="$prefix/libexec/ostrel-node-window"
[ -x "$window" ] || fail "no window program at $window"
cmp -s "$window" "$build/ostrel-node-window" || fail "the installed window program is not the built one"
[ ! -e "$prefix/bin/ostrel-node-window" ] || fail "the window program is among the user's programs"
host="$prefix/libexec/ostrel-node-run-host"
[ -x "$host" ] || fail "no run host at $host"
cmp -s "$host" "$build/ostrel-node-run-host" || fail "the installed run host is not the built one"
[ ! -e "$prefix/bin/ostrel-node-run-host" ] || fail "the run host is among the user's programs"

[ -f "$entry" ] || { fail "no desktop entry at $entry"; exit 1; }
if ! out=$(desktop-file-validate "$entry" 2>&1) || [ -n "$out" ]; then
  fail "desktop-file-validate: $out"
fi
expect_key() {  # <key> <value>
  local got
  got=$(grep -m1 "^$1=" "$entry" | cut -d= -f2-)
  [ "$got" = "$2" ] || fail "$1 is '$got', not '$2'"
}
expect_key Type Application
expect_key Name "ostrel node"
expect_key Icon com.ostrel.node
expect_key Categories "Network;"
# What a desktop makes of Exec, read by GLib as it launches the entry: the installed program alone.
if args=$("$read_exec" "$entry" 2>&1); then
  [ "$args" = "$program" ] || fail "Exec gives the arguments '$args', not '$program'"
else
  fail "GLib refuses the entry's Exec: $args"
fi

for size in 32 128 256; do
  icon="$prefix/share/icons/hicolor/${size}x${size}/apps/com.ostrel.node.png"
  if [ ! -f "$icon" ]; then
    fail "no icon at $icon"
    continue
  fi
  # The PNG header's width and height, big-endian at bytes 16 and 20.
  read -r width height < <(od -An -tu1 -j16 -N8 "$icon" |
    awk '{ print $1 * 16777216 + $2 * 65536 + $3 * 256 + $4, $5 * 16777216 + $6 * 65536 + $7 * 256 + $8 }')
  [ "$width $height" = "$size $size" ] || fail "$icon is ${width}x${height}"
done

# Everything installed is listed for the uninstall, and nothing else was put under the prefix.
listed=$(sort "$build/install_manifest.txt")
found=$(find "$prefix" -type f | sort)
[ "$listed" = "$found" ] || fail "installed files and the manifest differ: $(diff <(echo "$listed") <(echo "$found"))"
[ "$failed" -eq 0 ] && echo "installed and checked under $prefix"
exit "$failed"
