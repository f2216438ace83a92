#!/usr/bin/env bash
# Fresh Debian 12 machine: installs dependencies, builds what the demo runs
# (the Client agent and the stand-in central server), and shows Kalvesta at
# work: three nodes meshed on this machine only (scripts/demo.sh).
#   ./run.sh          the demo, then nothing of it is left
#   ./run.sh --keep   leaves the demo mesh running and says how to enter it
#   ./run.sh --stop   removes a mesh left running
set -euo pipefail
cd "$(dirname "$0")"
case "${1:-}" in
  "" | --keep) ;;
  # Stopping needs neither packages nor a build.
  --stop) exec ./scripts/demo.sh --stop ;;
  *)
    echo "usage: $0 [--keep | --stop]" >&2
    exit 2
    ;;
esac
source scripts/timing.sh
step set-up ./scripts/setup.sh
step build ./scripts/build.sh --target kalvesta --target fake_central
step demo ./scripts/demo.sh "$@"
