#!/usr/bin/env bash
# Runs a test program, and once more when LeakSanitizer's own stop-the-world tracer crashed while
# the process exited ("Tracer caught signal 11 ... LeakSanitizer has encountered a fatal error").
# That crash is a known, rare fault of the sanitizer runtime with many threads (the GL driver's
# among them), not a leak and not a failed test; a program that fails for any other reason, or
# whose second run fails too, fails. Leak reports are never retried.
#
# Usage: scripts/lsan-tracer-retry.sh PROGRAM [ARGS...]
set -uo pipefail
err=$(mktemp)
trap 'rm -f "$err"' EXIT

# Standard error goes through tee to a copy; standard output stays as it is.
{ "$@" 2>&1 1>&3 3>&- | tee "$err" >&2; } 3>&1
rc=${PIPESTATUS[0]}
if [ "$rc" -ne 0 ] && grep -q "LeakSanitizer has encountered a fatal error" "$err" &&
    ! grep -q "LeakSanitizer: detected memory leaks" "$err"; then
  echo "LeakSanitizer's tracer crashed at exit; running the program once more." >&2
  "$@"
  rc=$?
fi
exit "$rc"
