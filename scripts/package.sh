#!/usr/bin/env bash
# Builds the two Debian packages, kalvesta (the Client program and the
# desktop program) and kalvesta-edge (the EdgeNode program), from the build
# in ./build ($BUILD_DIR names another folder), which it brings up to date
# first. The packages land in <build>/packages; their paths are printed.
# Arguments go to CMake's configure step (-DKALVESTA_VERSION=1.2.3 ...).
set -euo pipefail
cd "$(dirname "$0")/.."

dir=${BUILD_DIR:-build}
# The packages' dates (the changelog's) are the last commit's.
SOURCE_DATE_EPOCH=${SOURCE_DATE_EPOCH:-$(git log -1 --format=%ct 2>/dev/null || date +%s)}
export SOURCE_DATE_EPOCH
targets=(--target kalvesta --target kalvesta_edge --target kv_netwk_tls --target kv_packaged_units
         --target kv_package_changelogs --target kv_man_pages)
if cmake -L -N "$dir" 2>/dev/null | grep -q '^KALVESTA_DESKTOP:BOOL=ON'; then
  targets+=(--target kalvesta-ui)
fi
# Both programs, whatever an earlier configure of the folder chose.
BUILD_DIR="$dir" ./scripts/build.sh -DKALVESTA_NODE_TYPE=Both "$@" "${targets[@]}"

rm -rf "$dir/packages"
(cd "$dir" && cpack -G DEB --config CPackConfig.cmake >/dev/null)
find "$dir/packages" -maxdepth 1 -name '*.deb' | sort
