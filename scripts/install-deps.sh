#!/usr/bin/env bash
# The one list of Debian packages the node needs, in two parts: what building and running the
# program needs, and what only its tests need; and the check of the Node.js the page is built with.
# Quick when everything is already there.
#
#   scripts/install-deps.sh [--run]          installs the missing packages: directly as root (as CI
#                                            runs it), else through "sudo apt-get" (the only step
#                                            that runs as root)
#   scripts/install-deps.sh [--run] --check  installs nothing: lists what is missing, one line each
#                                            on standard output, and exits 0 (nothing missing), 1
#                                            (Node.js missing or older than 20) or 2 (only packages
#                                            missing)
#
# With --run only what building and running need (scripts/run.sh); without it the whole list, the
# tests' packages too (scripts/test.sh and CI).
#
# Node.js is checked as the user who runs the script, with that user's PATH: run it as yourself, not
# under sudo (sudo's own PATH does not reach a Node.js installed in your home).
set -euo pipefail

RUN_PACKAGES=(
  build-essential cmake ninja-build pkg-config
  clang-16 lld-16 # the compiler and linker of every build
  libboost1.81-dev libboost-url1.81-dev libidn2-dev
  libssl-dev ca-certificates openssl
  nlohmann-json3-dev
  libbrotli-dev
  libgtk-3-dev libwebkit2gtk-4.1-dev
  librsvg2-bin icnsutils icoutils # the application icons, drawn at build time from the page's icon
)
TEST_PACKAGES=(
  libgtest-dev libgmock-dev
  libclang-rt-16-dev # the sanitizer and fuzzer runtimes of the instrumented build
  llvm-16 # its symbolizer, so a sanitizer report names functions and lines
  chromium # the page's view tests drive it (web/tests/views, through playwright-core)
  xvfb xauth dbus # the desktop tests' own display and session bus
  libxtst-dev # the desktop tests type keys into the window
  desktop-file-utils # the installation test validates the desktop entry
)

mode=install
packages=("${RUN_PACKAGES[@]}" "${TEST_PACKAGES[@]}")
for argument in "$@"; do
  case "$argument" in
    --check) mode=check ;;
    --run) packages=("${RUN_PACKAGES[@]}") ;;
    *)
      echo "usage: scripts/install-deps.sh [--run] [--check]" >&2
      exit 64
      ;;
  esac
done

# The page in web/ is built with Node.js 20 or newer and its npm; Debian 12's own nodejs is older
# than the page's build tools accept, so it is not in the lists above.
node_problem=
if ! command -v node >/dev/null || ! command -v npm >/dev/null; then
  node_problem="Node.js 20 or newer with npm: not found on PATH ($PATH)"
else
  node_major=$(node -p 'process.versions.node.split(".")[0]')
  if [ "$node_major" -lt 20 ]; then
    node_problem="Node.js 20 or newer with npm: $(command -v node) is $(node --version)"
  fi
fi

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if [ "$mode" = check ]; then
  [ -z "$node_problem" ] || echo "$node_problem"
  for p in "${missing[@]}"; do echo "$p"; done
  if [ -n "$node_problem" ]; then exit 1; fi
  if [ ${#missing[@]} -gt 0 ]; then exit 2; fi
  exit 0
fi

if [ -n "$node_problem" ]; then
  echo "install-deps: $node_problem; the page in web/ needs it (README.md, \"Set up\", says where to get one)" >&2
  exit 1
fi

if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

if [ "$(id -u)" -eq 0 ]; then
  echo "install-deps: installing ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}"
  exit 0
fi

if ! command -v sudo >/dev/null; then
  echo "install-deps: missing packages: ${missing[*]}" >&2
  echo "install-deps: sudo is not installed; as root, run: apt-get install --no-install-recommends ${missing[*]}" >&2
  exit 1
fi
echo "install-deps: installing ${missing[*]} with \"sudo apt-get\" (only this step runs as root)"
sudo apt-get update -qq
sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
