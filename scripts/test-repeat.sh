#!/usr/bin/env bash
# Runs every test program of a test build whole, in one process each, twice and in shuffled
# order, so that no test leans on state that another left behind. Each program gets an X server
# of its own: programs run side by side, and a test that finds a window by its title or sends
# it X input must never meet another program's window. Prints the output of each program that
# fails or runs longer than ten minutes.
#
# Usage: scripts/test-repeat.sh BUILD_DIR [JOBS]
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:?usage: scripts/test-repeat.sh BUILD_DIR [JOBS]}
jobs=${2:-$(nproc)}
logs=$(mktemp -d)
trap 'rm -rf "$logs"' EXIT

run_one() {
  local index=$1 program=$2 logs=$3
  local log="$logs/$(basename "$program").log"
  # Display numbers from 400 on, 20 apart per program: the search for a free one (-a) never
  # reaches the next program's first choice. Without -noreset the server resets whenever its
  # last client leaves, and a test that opens its next window at that moment finds no display.
  if timeout 600 xvfb-run -a -n $((400 + 20 * index)) -s "-screen 0 1280x720x24 -noreset" \
      scripts/lsan-tracer-retry.sh "$program" --gtest_repeat=2 --gtest_shuffle --gtest_brief=1 >"$log" 2>&1; then
    rm -f "$log"
  else
    echo "FAILED repeated and shuffled: $program"
  fi
}
export -f run_one

find "$build/tests" -maxdepth 1 -type f -name 'test_*' -perm -u+x | sort | nl -w1 -s' ' |
  xargs -P "$jobs" -L1 bash -c 'run_one "$1" "$2" "$0"' "$logs"

failed=0
for log in "$logs"/*.log; do
  [ -e "$log" ] || continue
  echo "=== $(basename "$log" .log)"
  tail -n 60 "$log"
  failed=1
done
[ "$failed" -eq 0 ] && echo "Every test program passes repeated and shuffled."
exit "$failed"
