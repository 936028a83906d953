#!/usr/bin/env bash
# Installs what is missing, builds the game in Release and runs it from the
# repository root. Without an X display it starts a headless dedicated server.
set -euo pipefail
cd "$(dirname "$0")"
./scripts/install-deps.sh
cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release -DKELDRIFT_TESTS=OFF >/dev/null
cmake --build build/release --target keldrift
if [ -z "${DISPLAY:-}" ]; then
  echo "No display found: starting a headless dedicated server (Ctrl-C stops it)."
  exec build/release/keldrift --server --headless "$@"
fi
exec build/release/keldrift "$@"
