#!/usr/bin/env bash
# Fresh Debian 12 machine: installs dependencies, builds, and runs Kalvesta.
set -euo pipefail
cd "$(dirname "$0")"
./scripts/setup.sh
./scripts/build.sh
./build/cmd/kalvesta/kalvesta version
./build/cmd/kalvesta/kalvesta config
