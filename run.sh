#!/usr/bin/env bash
# Fresh Debian 12 machine: installs dependencies, builds, and shows Kalvesta
# at work: three nodes meshed on this machine only (scripts/demo.sh).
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
./scripts/setup.sh
./scripts/build.sh
exec ./scripts/demo.sh "$@"
