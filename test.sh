#!/usr/bin/env bash
# Fresh Debian 12 machine: installs dependencies, builds both kinds of node,
# and runs every test of each build through CTest (arguments go to CTest).
set -euo pipefail
cd "$(dirname "$0")"
./scripts/setup.sh
./scripts/build.sh
status=0
for dir in build build-edge; do
  echo "=== tests of $dir"
  (cd "$dir" && ctest --output-on-failure --timeout 600 -j "$(nproc)" "$@") || status=1
done
exit $status
