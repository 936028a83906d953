#!/usr/bin/env bash
# Builds the named targets (for example keldrift keldrift-accounts) in Release, in build/release,
# configuring that folder first. KELDRIFT_BUILD_DIR names another, already configured, build
# folder to build them in instead. run.sh and the server's container recipe (deploy/) use it.
set -euo pipefail
cd "$(dirname "$0")/.."
if [ $# -eq 0 ]; then
  echo "usage: scripts/build-release.sh TARGET..." >&2
  exit 2
fi
build=${KELDRIFT_BUILD_DIR:-build/release}
if [ -z "${KELDRIFT_BUILD_DIR:-}" ]; then
  cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DKELDRIFT_TESTS=OFF >/dev/null
fi
cmake --build "$build" --target "$@"
