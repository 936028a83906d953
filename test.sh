#!/usr/bin/env bash
# Installs what is missing, builds the browser client (scripts/build-web.sh) and
# the native one with AddressSanitizer and UndefinedBehaviorSanitizer, runs every
# CTest test (the "gl" label, the browser test among them, under xvfb-run), then
# every test program whole, repeated and shuffled, and runs each libFuzzer target
# briefly.
set -euo pipefail
cd "$(dirname "$0")"
./scripts/install-deps.sh
./scripts/build-web.sh build/web

jobs=$(nproc)
cmake -S . -B build/test -G Ninja -DCMAKE_BUILD_TYPE=Debug -DKELDRIFT_SANITIZE=ON -DKELDRIFT_TESTS=ON \
  -DKELDRIFT_WEB_SITE="$PWD/build/web/site" >/dev/null
cmake --build build/test -j "$jobs"

export ASAN_OPTIONS="detect_leaks=1:abort_on_error=0:strict_string_checks=1"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"

cd build/test
ctest --output-on-failure --no-tests=ignore -j "$jobs" -LE gl --timeout 300
xvfb-run -a -s "-screen 0 1280x720x24 -noreset" \
  ctest --output-on-failure --no-tests=ignore -L gl --timeout 300
cd ../..
./scripts/test-repeat.sh build/test "$jobs"

./scripts/fuzz.sh 10
echo "All tests passed."
