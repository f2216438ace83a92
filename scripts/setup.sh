#!/usr/bin/env bash
# Installs every package that building and running Kalvesta needs on Debian
# 12 (what only the tests and benchmarks need: setup-tests.sh). Safe to run
# again: apt-get skips what is already there.
set -euo pipefail

source "$(dirname "$0")/apt_packages.sh"

packages=(
  build-essential cmake ninja-build pkg-config ccache
  libfmt-dev libspdlog-dev nlohmann-json3-dev libsodium-dev zlib1g-dev
  # the tests' and benchmarks' frameworks: the build compiles them with the programs
  libgtest-dev libgmock-dev libbenchmark-dev
  libmnl-dev libnftnl-dev libcurl4-openssl-dev libcpp-httplib-dev libmstch-dev libssl-dev openssl
  # the edge site's HTTP server (Boost.Beast and Asio, header-only)
  libboost-dev
  # what the agent runs: the tunnel, routes, nftables, the tools page's ping and trace
  wireguard-tools wireguard-go iproute2 iputils-ping traceroute procps kmod util-linux nftables sudo
  # the edge node's vendor table, generated at build time from the IEEE registry
  ieee-data libcsv-dev
  # the network scanner: nmap and the parser of its XML reports
  libpugixml-dev nmap
  # the desktop program
  libgtk-3-dev libwebkit2gtk-4.1-dev
  # the Debian packages (scripts/package.sh: CPack reads ELF files with file and dpkg-shlibdeps)
  dpkg-dev file
)
install_packages "${packages[@]}"

# The agent runs the user-space WireGuard program by this fixed path.
if [ ! -e /usr/bin/wireguard ]; then
  ln -s "$(command -v wireguard-go)" /usr/bin/wireguard
fi

# Node.js and npm build the desktop pages; a machine that already has a newer
# Node.js (from another source) keeps it.
if ! command -v npm >/dev/null 2>&1; then
  export DEBIAN_FRONTEND=noninteractive
  apt-get install -y -qq --no-install-recommends nodejs npm
fi

# The npm packages of a folder of the tree, again only when its lock file
# changed since they were installed. They are installed as the owner of the
# tree, so that the user who builds can write beside them.
npm_ci_when_lock_changed() {
  local dir="$1"
  if [ ! -d "$dir/node_modules" ] ||
     [ "$dir/package-lock.json" -nt "$dir/node_modules/.package-lock.json" ]; then
    runuser -u "$(stat -c %U "$dir")" -- \
      bash -c 'cd "$1" && npm ci --no-audit --no-fund' _ "$dir"
  fi
}
tree="$(cd "$(dirname "$0")/.." && pwd)"
# the desktop pages
npm_ci_when_lock_changed "$tree/frontend"
# the edge site's style sheets, scripts and fonts
npm_ci_when_lock_changed "$tree/cmd/kalvesta/edgenode/webassets"
