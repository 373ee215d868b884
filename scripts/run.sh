#!/usr/bin/env bash
# Builds a release and starts the ostrel-node desktop program as the user who runs this script (it
# needs a graphical session; arguments are passed on, e.g. "--background"). Run it as yourself: only
# the installation of missing Debian packages (those building and running need; the tests' own are
# scripts/test.sh's) runs as root, through "sudo apt-get", and the script says so before it does.
# JOBS sets the build's parallel jobs (default: the number of cores).
set -euo pipefail
cd "$(dirname "$0")/.."

if [ "$(id -u)" -eq 0 ]; then
  if [ -n "${SUDO_USER:-}" ] && [ "$SUDO_USER" != root ]; then
    echo "run.sh: run this script as yourself, without sudo: it starts the program as the user who runs it" >&2
    echo "run.sh: and asks sudo only for the apt-get step" >&2
    exit 1
  fi
  echo "run.sh: running as root: the program will run as root, with its settings under $HOME" >&2
fi

# What building and running need (not the tests' packages), checked as this user (Node.js on this
# user's PATH).
status=0
missing=$(scripts/install-deps.sh --run --check) || status=$?
case "$status" in
  0) ;;
  2)
    echo "run.sh: missing Debian packages: ${missing//$'\n'/ }"
    # It says how it installs them, or, without sudo, what to run as root.
    scripts/install-deps.sh --run
    ;;
  *)
    echo "run.sh: missing: ${missing//$'\n'/, }" >&2
    echo "run.sh: the page in web/ is built with Node.js 20 or newer and npm (README.md, \"Set up\", says where to get one)" >&2
    exit 1
    ;;
esac

# A build tree, the page's installed packages or their lock left by an earlier run as root cannot be
# written by this user. The install manifest is the one file a "sudo cmake --install" leaves there;
# no build writes it, so it is no hindrance.
uid=$(id -u)
for dir in build web/node_modules web/.install.lock; do
  if [ "$uid" -eq 0 ] || [ ! -e "$dir" ]; then continue; fi
  foreign=$(find "$dir" ! -user "$uid" ! -path 'build/*/install_manifest.txt' -print -quit 2>/dev/null)
  if [ -n "$foreign" ]; then
    owner=$(stat -c %U "$foreign")
    echo "run.sh: $dir holds files owned by $owner, $foreign among them (left by an earlier run as $owner); this user cannot rebuild it." >&2
    echo "run.sh: give it back with: sudo chown -R $(id -un): $dir   (or remove it: sudo rm -rf $dir)" >&2
    exit 1
  fi
done

cmake --preset release
cmake --build --preset release -j "${JOBS:-$(nproc)}"

exec build/release/ostrel-node "$@"
