#!/usr/bin/env bash
# Configures and builds with Ninja into ./build ($BUILD_DIR names another
# folder): both agent programs (the Client's cmd/kalvesta/kalvesta and the
# EdgeNode's edge/kalvesta), the desktop program, the tests and the
# benchmarks. Arguments:
#   --target NAME   builds only NAME and what it needs (may be repeated)
#   anything else   goes to CMake's configure step (-DKALVESTA_NODE_TYPE=Client ...)
# ccache, when installed, caches what the compiler made (in ~/.cache/ccache).
set -euo pipefail
cd "$(dirname "$0")/.."

dir=${BUILD_DIR:-build}
configure=()
targets=()
while [[ $# -gt 0 ]]; do
  case "$1" in
    --target)
      [[ $# -ge 2 ]] || { echo "build.sh: --target needs a name" >&2; exit 2; }
      targets+=(--target "$2")
      shift 2
      ;;
    *)
      configure+=("$1")
      shift
      ;;
  esac
done

cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE="${BUILD_TYPE:-RelWithDebInfo}" "${configure[@]}" >/dev/null
cmake --build "$dir" -j "$(nproc)" "${targets[@]}"
