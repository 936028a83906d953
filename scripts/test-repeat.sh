#!/usr/bin/env bash
# Runs every test program of a test build whole, in one process each, twice and in shuffled
# order (under the X server that the caller provides for the GL programs), so that no test
# leans on state that another left behind. Prints the output of each program that fails or
# runs longer than ten minutes.
#
# Usage: scripts/test-repeat.sh BUILD_DIR [JOBS]
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:?usage: scripts/test-repeat.sh BUILD_DIR [JOBS]}
jobs=${2:-$(nproc)}
logs=$(mktemp -d)
trap 'rm -rf "$logs"' EXIT

run_one() {
  local program=$1 logs=$2
  local log="$logs/$(basename "$program").log"
  if timeout 600 "$program" --gtest_repeat=2 --gtest_shuffle --gtest_brief=1 >"$log" 2>&1; then
    rm -f "$log"
  else
    echo "FAILED repeated and shuffled: $program"
  fi
}
export -f run_one

find "$build/tests" -maxdepth 1 -type f -name 'test_*' -perm -u+x | sort |
  xargs -P "$jobs" -I{} bash -c 'run_one "$1" "$2"' _ {} "$logs"

failed=0
for log in "$logs"/*.log; do
  [ -e "$log" ] || continue
  echo "=== $(basename "$log" .log)"
  tail -n 60 "$log"
  failed=1
done
[ "$failed" -eq 0 ] && echo "Every test program passes repeated and shuffled."
exit "$failed"
