#!/usr/bin/env bash
# Builds the libFuzzer targets of fuzz/ with clang and runs each for the given
# number of seconds (default 30) over its seed corpus, as many at once as there are cores.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-30}
cmake -S . -B build/fuzz -G Ninja -DCMAKE_BUILD_TYPE=Debug \
  -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
  -DKELDRIFT_FUZZ=ON -DKELDRIFT_TESTS=OFF >/dev/null
cmake --build build/fuzz --target fuzzers

# Each target is one process on one core, so they run side by side, one per core.
run_target() {
  local target=$1 seconds=$2
  local name corpus
  name=$(basename "$target")
  corpus="build/fuzz/corpus/$name"
  mkdir -p "$corpus"
  local seeds=()
  if [ -d "fuzz/seeds/$name" ]; then seeds=("fuzz/seeds/$name"); fi
  echo "fuzzing $name for ${seconds}s"
  if ! "$target" -max_total_time="$seconds" -print_final_stats=0 "$corpus" "${seeds[@]}" >"build/fuzz/$name.log" 2>&1; then
    tail -n 40 "build/fuzz/$name.log"
    echo "FAILED: $name"
    return 1
  fi
}
export -f run_target
find build/fuzz/fuzz -maxdepth 1 -type f -name 'fuzz_*' -perm -u+x | sort |
  xargs -r -P "$(nproc)" -I{} bash -c 'run_target "$1" "$2"' _ {} "$seconds"
