#!/usr/bin/env bash
# Fresh Debian 12 machine: installs dependencies, builds everything (both
# agent programs, the desktop program, tests and benchmarks) and runs every
# test once through CTest (arguments go to CTest). It ends with the time of
# each step, the ten slowest tests and CTest's summary.
set -euo pipefail
cd "$(dirname "$0")"
source scripts/timing.sh
step set-up ./scripts/setup.sh
step test-set-up ./scripts/setup-tests.sh
step build ./scripts/build.sh

dir=${BUILD_DIR:-build}
run_tests() {
  (cd "$dir" && ctest --output-on-failure --timeout 600 -j "$(nproc)" --output-junit Testing/last-run.xml "$@") |
    tee "$dir/Testing/last-run.log"
}
mkdir -p "$dir/Testing"
status=0
step tests run_tests "$@" || status=$?

trap - EXIT
print_step_times
if [[ -f "$dir/Testing/last-run.xml" ]]; then
  echo "Ten slowest tests (seconds):"
  # (awk reads to the end, so no step of the pipe dies of a closed pipe)
  sed -n 's/.*<testcase name="\([^"]*\)".* time="\([0-9.]*\)".*/\2 \1/p' "$dir/Testing/last-run.xml" |
    sort -rn | awk 'NR <= 10 { printf "  %7.1f  %s\n", $1, $2 }'
fi
# CTest's summary once more, last, so that it closes the output.
sed -n '/^[0-9]*% tests passed/,$p' "$dir/Testing/last-run.log"
exit $status
