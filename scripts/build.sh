#!/usr/bin/env bash
# Configures and builds with Ninja: the client into ./build and the edge node
# (KALVESTA_NODE_TYPE=EdgeNode, no desktop program, no benchmarks) into
# ./build-edge. With $BUILD_DIR set, builds only that folder, passing the
# arguments on to CMake.
set -euo pipefail
cd "$(dirname "$0")/.."

configure_and_build() {
  local dir="$1"
  shift
  cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE="${BUILD_TYPE:-RelWithDebInfo}" "$@" >/dev/null
  cmake --build "$dir" -j "$(nproc)"
}

if [[ -n "${BUILD_DIR:-}" ]]; then
  configure_and_build "$BUILD_DIR" "$@"
  exit 0
fi
configure_and_build build "$@"
configure_and_build build-edge -DKALVESTA_NODE_TYPE=EdgeNode -DKALVESTA_DESKTOP=OFF -DKALVESTA_BENCH=OFF "$@"
