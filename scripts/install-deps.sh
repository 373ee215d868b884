#!/usr/bin/env bash
# The one list of Debian packages the node needs to build, run and test. Run as root; quick when
# everything is already installed.
set -euo pipefail

PACKAGES=(
  build-essential cmake ninja-build pkg-config
  libboost1.81-dev libboost-url1.81-dev libidn2-dev
  libssl-dev ca-certificates openssl
  nlohmann-json3-dev
  libgtest-dev libgmock-dev
  clang-16 lld-16 libclang-rt-16-dev # the compiler, linker and sanitizer/fuzzer runtimes of every build
  llvm-16 # its symbolizer, so a sanitizer report names functions and lines
  libbrotli-dev
  chromium # the page's view tests drive it (web/tests/views, through playwright-core)
  libgtk-3-dev libwebkit2gtk-4.1-dev
  xvfb xauth dbus
  libxtst-dev # the desktop tests type keys into the window
  librsvg2-bin icnsutils icoutils # the application icons, drawn at build time from the page's icon
  desktop-file-utils # the installation test validates the desktop entry
)

# The page in web/ is built with the machine's Node.js (20 or newer) and npm, which these machines
# bring; Debian 12's own nodejs is too old for the page's build tools, so it is not installed here.
if ! command -v node >/dev/null || ! command -v npm >/dev/null; then
  echo "install-deps: Node.js and npm are needed to build the page in web/" >&2
  exit 1
fi
node_major=$(node -p 'process.versions.node.split(".")[0]')
if [ "$node_major" -lt 20 ]; then
  echo "install-deps: Node.js $(node --version) is too old for the page's build tools (20 or newer)" >&2
  exit 1
fi

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

if [ "$(id -u)" -ne 0 ]; then
  echo "install-deps: missing packages (${missing[*]}); run this script as root" >&2
  exit 1
fi

echo "install-deps: installing ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
apt-get update -qq
apt-get install -y -qq --no-install-recommends "${missing[@]}"
