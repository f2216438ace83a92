#!/usr/bin/env bash
# Fresh Debian 12 machine: installs dependencies, builds, and runs Kalvesta.
set -euo pipefail
cd "$(dirname "$0")"
./scripts/setup.sh
./scripts/build.sh
./build/cmd/kalvesta/kalvesta version
./build/cmd/kalvesta/kalvesta config
echo
# The agent itself for five seconds, in a network namespace of its own where
# no network but loopback exists, so it reaches nothing outside this machine.
unshare --net sh -c 'ip link set lo up
  KALVESTA_INTERNET_PROBES=http://127.0.0.1:9/ timeout -s TERM 5 ./build/cmd/kalvesta/kalvesta run || true'
