#!/usr/bin/env bash
# Builds bench/ in Release and runs every benchmark program, printing one table each.
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/install-deps.sh
cmake -S . -B build/bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DKELDRIFT_TESTS=OFF -DKELDRIFT_BENCH=ON >/dev/null
cmake --build build/bench
for b in build/bench/bench/bench_*; do
  [ -x "$b" ] || continue
  echo "== $(basename "$b")"
  "$b" --benchmark_counters_tabular=true "$@"
done
echo "== bench_client_start"
bench/bench_client_start.sh build/bench/keldrift
