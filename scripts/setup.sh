#!/usr/bin/env bash
# Installs everything ferrylink needs to build, test and run, from Debian 12 packages.
# Safe to run again: apt-get skips what is already there.
set -euo pipefail

packages=(
  build-essential g++ cmake ninja-build pkg-config ccache git
  # links the large sanitized test binaries in a third of GNU ld's time (used when present)
  lld
  libboost1.81-dev libboost-url1.81-dev
  libssl-dev libspdlog-dev libfmt-dev libtomlplusplus-dev nlohmann-json3-dev libmimalloc-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  # peers and tools used only by the tests
  openssl coturn iproute2 python3 python3-websockets libusrsctp-dev libsrtp2-dev
  chromium firefox-esr
  # the relay benchmark's packet loss in its network namespace
  nftables
)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q '^install ok installed$' || missing+=("$p")
done

if ((${#missing[@]})); then
  sudo_cmd=()
  [ "$(id -u)" -eq 0 ] || sudo_cmd=(sudo)
  export DEBIAN_FRONTEND=noninteractive
  "${sudo_cmd[@]}" apt-get update -qq
  "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

# playwright-core drives the Debian Chromium in the browser tests, puppeteer-core the Debian
# Firefox ESR (over WebDriver BiDi, no driver binary); neither downloads a browser.
node_dir=${FERRYLINK_NODE_DIR:-$HOME/.cache/ferrylink/node}
for module in playwright-core@1.66.0 puppeteer-core@26.1.0; do
  if [ ! -d "$node_dir/node_modules/${module%@*}" ] && command -v npm >/dev/null; then
    mkdir -p "$node_dir"
    npm install --silent --no-audit --no-fund --prefix "$node_dir" "$module" >/dev/null
  fi
done
