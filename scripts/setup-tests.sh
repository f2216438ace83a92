#!/usr/bin/env bash
# Installs what only the tests and benchmarks need on Debian 12, after
# setup.sh (./test.sh runs both). Services these packages would start at
# boot are left stopped and disabled: the tests start what they use. Safe to
# run again.
set -euo pipefail
source "$(dirname "$0")/apt_packages.sh"

packages=(
  # the desktop program's headless tests (X server, session bus) and the pages' browser
  xvfb xauth dbus chromium
  # the relay benchmark's reference transfers
  iperf3 socat
  # the SOCKS benchmark's reference proxies and its client
  microsocks dante-server curl
  # the edge site benchmark's HTTP load generator
  wrk
  # the packages' checks, the unit's security review and the package test's Debian root
  lintian systemd debootstrap
)
install_packages "${packages[@]}"
