#!/usr/bin/env bash
# Builds the libFuzzer targets of fuzz/ with clang and runs each for the given
# number of seconds (default 30) over its seed corpus.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-30}
cmake -S . -B build/fuzz -G Ninja -DCMAKE_BUILD_TYPE=Debug \
  -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
  -DKELDRIFT_FUZZ=ON -DKELDRIFT_TESTS=OFF >/dev/null
cmake --build build/fuzz --target fuzzers
shopt -s nullglob
for f in build/fuzz/fuzz/fuzz_*; do
  [ -x "$f" ] || continue
  name=$(basename "$f")
  corpus="build/fuzz/corpus/$name"
  mkdir -p "$corpus"
  seeds=()
  [ -d "fuzz/seeds/$name" ] && seeds=("fuzz/seeds/$name")
  echo "fuzzing $name for ${seconds}s"
  "$f" -max_total_time="$seconds" -print_final_stats=0 "$corpus" "${seeds[@]}" >"build/fuzz/$name.log" 2>&1 \
    || { tail -n 40 "build/fuzz/$name.log"; exit 1; }
done
